// Search through every line of the log, a slice at a time: the hits (line and which one on
// the line), and the lines with a hit, for the filter. The page decides when to search a
// slice and where to go; this only finds. At a line whose text the store dropped, the
// search waits (`waiting` says for which line) until the page has fetched it again.

const BLOCK = 2048;   // lines searched as one text

function grow(array, size) {
  if (array.length >= size) return array;
  const grown = new Int32Array(Math.max(size, array.length * 2));
  grown.set(array);
  return grown;
}

// The first position in `array[0, count)`, ascending, whose value is at least `value`.
export function firstAtLeast(array, count, value) {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (array[mid] < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/// The hits of one query in the lines of `store` (a LineStore).
export class Search {
  constructor(store) {
    this.store = store;
    this.re = null;
    this.plain = true;         // the query is text, not a regular expression
    this.scanned = 0;          // lines searched so far
    this.hitLines = new Int32Array(1024);
    this.hitNth = new Int32Array(1024);
    this.count = 0;            // hits
    this.lines = new Int32Array(1024);
    this.lineCount = 0;        // lines with a hit, for the filter
    this.starts = new Int32Array(BLOCK + 1);   // where each line of a block starts in it
    // The page's own: what it shows of the search.
    this.filter = false;
    this.generation = 0;
    this.running = false;
    this.current = -1;
    this.pendingGo = false;    // go to the first hit after the place on screen once found
    this.from = 0;
    this.waiting = -1;         // the dropped line the search waits for, or -1
  }

  // A new query (`re` global, or null for none); `plain` when it is text.
  reset(re, plain) {
    this.re = re;
    this.plain = plain;
    this.scanned = 0;
    this.count = 0;
    this.lineCount = 0;
    this.waiting = -1;
  }

  // Searches the lines not yet searched until `deadline`; true once all are.
  scan(deadline) {
    const count = this.store.lines.length;
    let i = this.scanned;
    this.waiting = -1;
    while (i < count && performance.now() < deadline) {
      let to = Math.min(count, i + BLOCK);
      const missing = this.store.missingIn(i, to);
      if (missing >= 0) to = missing;
      if (to > i && this.plain) this.searchBlock(i, to);
      else if (to > i) this.searchLines(i, to);
      i = to;
      if (missing >= 0) {
        this.waiting = missing;
        break;
      }
    }
    this.scanned = i;
    return i >= count;
  }

  // Lines from `from` on changed: their hits are forgotten and they are to be searched
  // again. True if any had been searched.
  forget(from) {
    if (!this.re || from >= this.scanned) return false;
    this.count = firstAtLeast(this.hitLines, this.count, from);
    this.lineCount = firstAtLeast(this.lines, this.lineCount, from);
    if (this.current >= this.count) this.current = -1;
    this.scanned = from;
    return true;
  }

  // The first hit on or after line `index`, wrapping round; -1 if none.
  firstHitFrom(index) {
    if (this.count === 0) return -1;
    const at = firstAtLeast(this.hitLines, this.count, index);
    return at < this.count ? at : (this.scanned >= this.store.lines.length ? 0 : -1);
  }

  // The position among the lines with a hit of the first at or after line `index`.
  rowOf(index) {
    return firstAtLeast(this.lines, this.lineCount, index);
  }

  record(line, nth) {
    if (this.count >= this.hitLines.length) {
      this.hitLines = grow(this.hitLines, this.count + 1);
      this.hitNth = grow(this.hitNth, this.count + 1);
    }
    this.hitLines[this.count] = line;
    this.hitNth[this.count] = nth;
    this.count++;
    if (nth === 0) {
      this.lines = grow(this.lines, this.lineCount + 1);
      this.lines[this.lineCount++] = line;
    }
  }

  // Searches lines [from, to) one by one.
  searchLines(from, to) {
    const re = this.re;
    const store = this.store;
    for (let i = from; i < to; i++) {
      if (store.isNotice(i)) continue;
      const plain = store.plainOf(i);
      re.lastIndex = 0;
      let nth = 0;
      let match;
      while ((match = re.exec(plain)) !== null) {
        if (match[0].length === 0) {
          re.lastIndex++;
          continue;
        }
        this.record(i, nth++);
      }
    }
  }

  // Searches lines [from, to) as one text: much quicker than line by line, and exact for a
  // plain query, which holds no line break and so cannot match across lines.
  searchBlock(from, to) {
    const re = this.re;
    const store = this.store;
    const parts = new Array(to - from);
    const starts = this.starts;
    let length = 0;
    for (let i = from; i < to; i++) {
      const plain = store.isNotice(i) ? '' : store.plainOf(i);
      parts[i - from] = plain;
      starts[i - from] = length;
      length += plain.length + 1;
    }
    starts[to - from] = length;
    const block = parts.join('\n');
    re.lastIndex = 0;
    let k = 0;
    let line = -1;
    let nth = 0;
    let match;
    while ((match = re.exec(block)) !== null) {
      if (match[0].length === 0) {
        re.lastIndex++;
        continue;
      }
      while (starts[k + 1] <= match.index) k++;
      if (k !== line) {
        line = k;
        nth = 0;
      }
      this.record(from + k, nth++);
    }
  }
}
