// The log's lines: every finished line's text with its colour sequences, what each line
// takes on screen, the colour state before any line, and the unfinished last line. Text
// comes in as it arrives and is indexed within a time budget; the terminal screen at the
// bottom of the log applies cursor movement and erasing before lines are final.
//
// The text held is bounded: past a window of the newest text, the oldest lines' text is
// dropped (their number, width, colours and marks stay), and they can be fetched again by
// byte offset. For that the store notes, every CHECK_LINES lines or so, a checkpoint: a
// line that starts at a known byte of the stream with the screen at the bottom, from which
// the output replays as it did live.
//
// Each line's arrival is kept too: when its first byte reached the server, as the feed
// says (every line's, dropped or not, as its width is).

import { DEFAULT, NEEDS_CLEANING, SGR_ANY, scanColours, widthOf } from './ansi.js';
import { Problems, problemOf } from './problems.js';
import { Screen } from './screen.js';
import { Sections, markerOf, mayBeMarker, mayStartMarker } from './sections.js';

const MARKER_LENGTH = 4096;   // longer lines are never section markers
const CHECK_LINES = 512;      // lines between checkpoints, or a sixteenth of the window
const NON_ASCII = /[^\x00-\x7f]/;
export const DEFAULT_WINDOW = 256 * 1024 * 1024;   // characters of text held (bytes, in ASCII)
const MIN_REFETCH_WINDOW = 4 * 1024 * 1024;
// A line's arrival is kept as ms after the first one known, in 32 bits: 24 days either way,
// more than a stream lives.
const UNKNOWN_TIME = -0x80000000;
const MAX_TIME = 0x7fffffff;

// The bytes of `text[from, to)` in UTF-8.
export function utf8Length(text, from = 0, to = text.length) {
  let bytes = 0;
  for (let i = from; i < to; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x80) bytes++;
    else if (code < 0x800) bytes += 2;
    else if (code >= 0xd800 && code <= 0xdbff && i + 1 < to) {
      bytes += 4;
      i++;
    } else bytes += 3;
  }
  return bytes;
}

// The position in `array[0, count)`, ascending, of the last value at most `value`, or -1.
function lastAtMost(array, count, value) {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (array[mid] <= value) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

const now = () => performance.now();

export class LineStore {
  /// `shownWidth`: the widest a line counts as on screen (longer ones show in slices).
  /// `onLine(index)` hears of every line added or changed. `window`: the characters of
  /// text held of the newest lines; lines held again after being dropped have a quarter
  /// of that (at least 4 Mi) besides.
  constructor({ shownWidth = Infinity, onLine = () => {}, screen = {}, window = DEFAULT_WINDOW } = {}) {
    this.shownWidth = shownWidth;
    this.onLine = onLine;
    this.screenOptions = screen;
    this.lines = [];        // every finished line's text, colour sequences kept; null once dropped
    this.escLines = [];     // indexes of the lines holding colour sequences, ascending
    this.escEnds = [];      // the colour state after each of them
    this.notices = [];      // indexes of notice lines (not numbered), ascending
    this.last = DEFAULT;    // the colour state after the last finished line
    this.widths = new Uint16Array(1 << 12);  // each line's width in characters, tabs as 8
    this.queue = [];
    this.queueHead = 0;
    this.queuePos = 0;
    this.queuePlain = false;   // the chunk at the head has no control character but tab
    this.screen = new Screen(this, screen);
    this.changedFrom = Infinity;   // the first finished line changed since changes() was asked
    this.sections = new Sections((index) => this.timeOf(index));
    this.problems = new Problems();   // the error and warning lines
    this.rawHead = '';      // the start of the unfinished line as it came, for markers
    this.marker = null;     // the section marker of the line being written
    // The window of text held.
    this.window = window;
    this.refetchWindow = Math.max(window / 4, MIN_REFETCH_WINDOW);
    this.liveChars = 0;     // characters held of the lines from dropFrom on
    this.dropFrom = 0;      // the lines before this one have had their text dropped
    this.noticeAt = 0;      // the first notice at or after dropFrom, in notices
    this.restored = [];     // [from, to, characters] of lines held again, oldest first
    this.restoredChars = 0;
    this.gone = [];         // [from, to, bytes]: dropped lines the server no longer has, ascending
    // Where lines start in the stream.
    this.appendedEnd = 0;   // the byte offset at which the appended text ends
    this.queueStarts = [];  // the byte offset each queued chunk starts at
    this.chunkExact = false;   // the chunk at the head's characters tell its bytes
    this.chunkAscii = false;
    this.chunkChars = 0;    // a position in the chunk at the head, and its bytes from the
    this.chunkBytes = 0;    // chunk's start
    this.checkLines = new Float64Array(256);
    this.checkBytes = new Float64Array(256);
    this.checkCount = 0;
    this.sinceCheck = 0;    // characters since the last checkpoint
    // When lines arrived, in ms after timeBase (the first time known), or UNKNOWN_TIME.
    this.times = null;      // each line's arrival; made once a time is known, so that a feed
    this.timeBase = NaN;    // without times costs nothing
    this.queueTimes = [];   // the times of each queued chunk (see append), or null
    this.chunkTimes = null; // those of the chunk at the head, and where in them it is:
    this.timeAt = -1;       // the pair in force, its time, and the position at which the
    this.timeNow = UNKNOWN_TIME;   // next pair starts
    this.timeNext = Infinity;
    this.lineTime = UNKNOWN_TIME;  // when the unfinished last line's first text arrived,
    this.lineTimed = false;        // once that is noted
  }

  // ---- what the screen writes into -------------------------------------------------------

  count() {
    return this.lines.length;
  }

  textOf(index) {
    return this.lines[index];
  }

  endState() {
    return this.last;
  }

  setWidth(index, width) {
    if (index >= this.widths.length) {
      const grown = new Uint16Array(Math.max(index + 1, this.widths.length * 2));
      grown.set(this.widths);
      this.widths = grown;
    }
    this.widths[index] = Math.min(width, this.shownWidth, 0xffff);
  }

  // Unix ms `ms` as the store keeps it.
  relativeTime(ms) {
    if (!Number.isFinite(ms)) return UNKNOWN_TIME;
    if (this.timeBase !== this.timeBase) this.timeBase = ms;
    return Math.max(-MAX_TIME, Math.min(MAX_TIME, Math.round(ms - this.timeBase)));
  }

  // Notes that line `index` arrived at `time` (relativeTime).
  setTime(index, time) {
    if (this.times === null || index >= this.times.length) {
      const old = this.times ?? new Int32Array(0);
      this.times = new Int32Array(Math.max(index + 1, old.length * 2, this.widths.length)).fill(UNKNOWN_TIME);
      this.times.set(old);
    }
    this.times[index] = time;
  }

  /// When line `index` (the unfinished last line at count()) arrived, in Unix ms: the
  /// time its first byte reached the server, NaN when not known.
  timeOf(index) {
    let time = UNKNOWN_TIME;
    if (index === this.lines.length) time = this.lineTimed ? this.lineTime : UNKNOWN_TIME;
    else if (this.times !== null && index < this.times.length) time = this.times[index];
    return time === UNKNOWN_TIME ? NaN : this.timeBase + time;
  }

  // Adds a finished line. `plain` says that it holds no control character but tab, as
  // most lines of most logs do (checked for a whole chunk at once).
  push(text, plain = false) {
    const index = this.lines.length;
    let marker = this.marker;
    this.marker = null;
    // An end marker with nothing to end is an ordinary line.
    if (marker !== null && marker.end && !this.sections.ends(marker)) marker = null;
    if (marker !== null || this.sections.active()) this.sections.take(index, marker);
    // A marker's own text is never shown: a header shows its title, an end nothing.
    if (marker !== null && (marker.end || marker.open)) text = '';
    else if (marker !== null && marker.kind !== 'gitlab') text = marker.title;
    else if (marker !== null && text.replace(SGR_ANY, '').trim() === '') text = marker.name;
    if (marker === null) text = this.classify(index, text);
    this.lines.push(text);
    this.liveChars += text.length;
    let width = text.length;
    if (!plain && text.includes('\x1b')) {
      const scan = scanColours(this.last, text);
      this.last = scan.state;
      this.escLines.push(index);
      this.escEnds.push(this.last);
      width = scan.width;
    } else if (text.includes('\t')) {
      width = widthOf(text);
    }
    this.setWidth(index, width);
    // A line with no unfinished part before it came with the text that ends it.
    const time = this.lineTimed ? this.lineTime : this.timeNow;
    this.lineTimed = false;
    if (this.times !== null || time !== UNKNOWN_TIME) this.setTime(index, time);
    this.onLine(index);   // it may have been shown as the unfinished line
    if (this.liveChars > this.window) this.trim();
  }

  // Sets the text of a finished line; the colour state after it stays as it was.
  replace(index, text) {
    if (this.lines[index] === text) return;
    text = this.classify(index, text);
    if (index >= this.dropFrom) this.liveChars += text.length - (this.lines[index] ?? '').length;
    this.lines[index] = text;
    const at = this.escAt(index);
    const listed = at < this.escLines.length && this.escLines[at] === index;
    if (text.includes('\x1b') && !listed) {
      this.escLines.splice(at, 0, index);
      this.escEnds.splice(at, 0, at === 0 ? DEFAULT : this.escEnds[at - 1]);
    }
    this.setWidth(index, text.includes('\x1b') || text.includes('\t') ? widthOf(text) : text.length);
    this.changedFrom = Math.min(this.changedFrom, index);
    this.onLine(index);
  }

  // Notes whether line `index` is an error or a warning; the text it shows.
  classify(index, text) {
    const problem = problemOf(text);
    this.problems.set(index, problem);
    return problem && problem.message !== null ? problem.message : text;
  }

  // The first finished line whose text changed since the last call, or Infinity.
  changes() {
    const from = this.changedFrom;
    this.changedFrom = Infinity;
    return from;
  }

  // The position in escLines of the first line at or after `index`.
  escAt(index) {
    let lo = 0;
    let hi = this.escLines.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.escLines[mid] < index) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // The colour state before line `index`.
  startState(index) {
    const at = this.escAt(index);
    return at === 0 ? DEFAULT : this.escEnds[at - 1];
  }

  // ---- notices and numbers ----------------------------------------------------------------

  // A line between output lines that tells of something (not numbered, not searched).
  // The screen starts anew below it.
  // With `offset`, the output after it starts at that byte of the stream.
  pushNotice(text, offset = null) {
    this.screen.reset();
    this.notices.push(this.lines.length);
    this.push(text);
    this.screen.reset();
    if (offset !== null) {
      this.appendedEnd = offset;
      this.checkpoint(this.lines.length, offset);
    }
  }

  isNotice(index) {
    return this.notices.length > 0 && this.notices.includes(index);
  }

  // Line numbers count output lines only; notices sit between them.
  numberOf(index) {
    let before = 0;
    for (const at of this.notices) if (at < index) before++;
    return index + 1 - before;
  }

  indexOfNumber(number) {
    let index = number - 1;
    for (const at of this.notices) if (at <= index) index++;
    return index;
  }

  // The text of a line without its colour sequences ('' when it is not held).
  plainOf(index) {
    const text = this.lines[index] ?? '';
    return text.includes('\x1b') ? text.replace(SGR_ANY, '') : text;
  }

  // ---- the window of text held -------------------------------------------------------------

  // Whether the text of line `index` is held (a line of the unfinished end counts as one).
  held(index) {
    return index >= this.lines.length || this.lines[index] !== null;
  }

  // Drops the text of the oldest lines until the newest fit the window. The screen's
  // lines, which can still change, and notices, which have no bytes, are kept.
  trim() {
    const limit = Math.min(this.screen.top(), this.lines.length - 1);
    const notices = this.notices;
    while (this.liveChars > this.window && this.dropFrom < limit) {
      const index = this.dropFrom++;
      while (this.noticeAt < notices.length && notices[this.noticeAt] < index) this.noticeAt++;
      if (this.noticeAt < notices.length && notices[this.noticeAt] === index) continue;
      this.liveChars -= this.lines[index].length;
      this.lines[index] = null;
    }
  }

  // Dropped lines from `from` on hold `texts` again; the oldest lines held again are
  // dropped once more beyond their window.
  restore(from, texts) {
    let run = -1;
    let chars = 0;
    const end = Math.min(from + texts.length, this.dropFrom);
    for (let index = from; index <= end; index++) {
      let text = index < end && this.lines[index] === null ? texts[index - from] : null;
      // A section's end shows nothing, though its start was before what was replayed.
      if (text && this.isEndMarker(index)) text = '';
      if (text !== null && text !== undefined) {
        if (run < 0) run = index;
        this.lines[index] = text;
        chars += text.length;
        continue;
      }
      if (run >= 0) {
        this.restored.push([run, index, chars]);
        this.restoredChars += chars;
        run = -1;
        chars = 0;
      }
    }
    while (this.restoredChars > this.refetchWindow && this.restored.length > 1) {
      const [oldFrom, oldTo, oldChars] = this.restored.shift();
      for (let index = oldFrom; index < oldTo; index++) this.lines[index] = null;
      this.restoredChars -= oldChars;
    }
  }

  isEndMarker(index) {
    const markers = this.sections.markers;
    const at = lastAtMost(markers, markers.length, index);
    return at >= 0 && markers[at] === index;
  }

  // The first line of [from, to) whose text is dropped and may be fetched again, or -1.
  missingIn(from, to) {
    for (let index = Math.max(from, 0); index < Math.min(to, this.dropFrom); index++) {
      if (this.lines[index] === null && this.goneSpan(index) === null) return index;
    }
    return -1;
  }

  // The dropped lines of [from, to) are no longer kept by the server either: `bytes` of
  // output.
  markGone(from, to, bytes) {
    let at = this.goneAt(from);
    if (at >= 0 && this.gone[at][1] >= from) {
      const span = this.gone[at];
      if (to > span[1]) span[2] += bytes;
      span[1] = Math.max(span[1], to);
    } else {
      at++;
      this.gone.splice(at, 0, [from, to, bytes]);
    }
    // The spans it reaches are one with it.
    const span = this.gone[at];
    while (at + 1 < this.gone.length && this.gone[at + 1][0] <= span[1]) {
      const [, nextTo, nextBytes] = this.gone.splice(at + 1, 1)[0];
      span[1] = Math.max(span[1], nextTo);
      span[2] += nextBytes;
    }
  }

  goneAt(index) {
    let lo = 0;
    let hi = this.gone.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.gone[mid][0] <= index) lo = mid + 1;
      else hi = mid;
    }
    return lo - 1;
  }

  // The gone span that holds line `index`, as [from, to, bytes], or null.
  goneSpan(index) {
    if (this.gone.length === 0 || this.lines[index] !== null) return null;
    const at = this.goneAt(index);
    return at >= 0 && index < this.gone[at][1] ? this.gone[at] : null;
  }

  // ---- checkpoints ---------------------------------------------------------------------------

  checkpoint(line, byte) {
    const count = this.checkCount;
    if (count > 0 && this.checkLines[count - 1] >= line) {
      if (this.checkLines[count - 1] === line) this.checkBytes[count - 1] = byte;
      return;
    }
    if (count === this.checkLines.length) {
      const lines = new Float64Array(count * 2);
      const bytes = new Float64Array(count * 2);
      lines.set(this.checkLines);
      bytes.set(this.checkBytes);
      this.checkLines = lines;
      this.checkBytes = bytes;
    }
    this.checkLines[count] = line;
    this.checkBytes[count] = byte;
    this.checkCount++;
    this.sinceCheck = 0;
  }

  // The last checkpoint at or before line `line`, as { line, byte }, or null.
  checkpointBefore(line) {
    const at = lastAtMost(this.checkLines, this.checkCount, line);
    return at < 0 ? null : { line: this.checkLines[at], byte: this.checkBytes[at] };
  }

  // The first checkpoint at or after line `line`, or null.
  checkpointAfter(line) {
    const at = lastAtMost(this.checkLines, this.checkCount, line - 1) + 1;
    return at >= this.checkCount ? null : { line: this.checkLines[at], byte: this.checkBytes[at] };
  }

  // The byte offset at which position `pos` of the chunk at the head of the queue is.
  offsetIn(chunk, pos) {
    const start = this.queueStarts[this.queueHead];
    if (this.chunkAscii) return start + pos;
    if (pos < this.chunkChars) {
      this.chunkChars = 0;
      this.chunkBytes = 0;
    }
    this.chunkBytes += utf8Length(chunk, this.chunkChars, pos);
    this.chunkChars = pos;
    return start + this.chunkBytes;
  }

  // After a line feed at `pos` - 1 of the chunk at the head: notes a checkpoint when one
  // is due and the next line starts at a known byte with the screen at the bottom.
  maybeCheckpoint(chunk, pos, direct, length) {
    const count = this.lines.length;
    const last = this.checkCount > 0 ? this.checkLines[this.checkCount - 1] : -Infinity;
    this.sinceCheck += length;
    if ((count - last < CHECK_LINES && this.sinceCheck < this.window / 16) || !this.chunkExact ||
        !(direct || this.screen.atBottom())) return;
    this.checkpoint(count, this.offsetIn(chunk, pos));
  }

  // ---- text as it arrives ------------------------------------------------------------------

  // `end`: the byte offset of the stream at which the text ends (by default, its length
  // in UTF-8 after what came before). `times`: when the text arrived, as [position in
  // `text`, Unix ms] pairs, ascending, each character having the time of the last pair at
  // or before it; null (or before the first pair): not known.
  append(text, end = null, times = null) {
    if (!text) return;
    const start = this.appendedEnd;
    if (start === 0 && this.lines.length === 0 && this.checkCount === 0) this.checkpoint(0, 0);
    this.appendedEnd = end ?? start + utf8Length(text);
    this.queue.push(text);
    this.queueStarts.push(start);
    this.queueTimes.push(times && times.length > 0 ? times : null);
  }

  // The chunk at the head of the queue has `times`.
  startTimes(times) {
    this.chunkTimes = times;
    this.timeAt = -1;
    this.timeNow = UNKNOWN_TIME;
    this.timeNext = times === null ? Infinity : times[0][0];
  }

  // The time in force at position `pos` of the chunk at the head, from which text is
  // written next.
  noteTime(pos) {
    const times = this.chunkTimes;
    while (pos >= this.timeNext) {
      this.timeNow = this.relativeTime(times[++this.timeAt][1]);
      this.timeNext = this.timeAt + 1 < times.length ? times[this.timeAt + 1][0] : Infinity;
    }
  }

  pending() {
    return this.queueHead < this.queue.length;
  }

  // How many pieces of text wait to be indexed, the one begun included.
  waiting() {
    return this.queue.length - this.queueHead;
  }

  // Indexes queued text until `deadline` (a performance.now() time); true when all of it
  // is done.
  index(deadline = Infinity) {
    const screen = this.screen;
    let lines = 0;
    while (this.queueHead < this.queue.length) {
      const chunk = this.queue[this.queueHead];
      if (this.queuePos === 0) {
        this.queuePlain = !NEEDS_CLEANING.test(chunk);
        const next = this.queueHead + 1;
        const bytes = (next < this.queueStarts.length ? this.queueStarts[next] : this.appendedEnd) -
            this.queueStarts[this.queueHead];
        this.chunkAscii = bytes === chunk.length && !NON_ASCII.test(chunk);
        this.chunkExact = this.chunkAscii || bytes === utf8Length(chunk);
        this.chunkChars = 0;
        this.chunkBytes = 0;
        this.startTimes(this.queueTimes[this.queueHead]);
      }
      const plain = this.queuePlain;
      let pos = this.queuePos;
      // Plain lines written at the bottom, as most are, go in as they are.
      let direct = plain && screen.atBottom();
      for (;;) {
        const newline = chunk.indexOf('\n', pos);
        if (newline < 0) {
          if (direct) screen.moved();
          if (pos < chunk.length) {
            if (pos >= this.timeNext) this.noteTime(pos);
            const part = chunk.slice(pos);
            if (this.rawHead.length < MARKER_LENGTH) this.rawHead += part.slice(0, MARKER_LENGTH);
            screen.writePart(part);
            // The unfinished line arrived with its first text (an edit of lines above is not
            // its own).
            if (!this.lineTimed && screen.tailSize() > 0) {
              this.lineTime = this.timeNow;
              this.lineTimed = true;
            }
          }
          break;
        }
        const line = chunk.slice(pos, newline);
        if (pos >= this.timeNext) this.noteTime(pos);
        if (direct) {
          if (mayStartMarker(line)) this.marker = markerOf(line);
          this.push(line, true);
        } else {
          const raw = this.rawHead === '' ? line : this.rawHead + line.slice(0, MARKER_LENGTH);
          this.rawHead = '';
          this.marker = raw.length <= 2 * MARKER_LENGTH && mayBeMarker(raw) ? markerOf(raw) : null;
          screen.writeLine(line, plain);
          this.marker = null;
          // A plain chunk that began by ending the unfinished line goes on directly.
          direct = plain && screen.atBottom();
        }
        this.maybeCheckpoint(chunk, newline + 1, direct, newline + 1 - pos);
        pos = newline + 1;
        if ((++lines & 1023) === 0 && now() > deadline) {
          this.queuePos = pos;
          if (direct) screen.moved();
          screen.flush();
          return false;
        }
      }
      // A chunk whose bytes are not known line by line still ends at a known byte.
      if (!this.chunkExact && chunk.endsWith('\n') && screen.atBottom()) {
        const next = this.queueHead + 1;
        this.checkpoint(this.lines.length, next < this.queueStarts.length ? this.queueStarts[next] : this.appendedEnd);
      }
      this.queue[this.queueHead] = undefined;
      this.queueTimes[this.queueHead++] = null;
      this.queuePos = 0;
    }
    this.queue.length = 0;
    this.queueStarts.length = 0;
    this.queueTimes.length = 0;
    this.queueHead = 0;
    screen.flush();
    return true;
  }

  // What the unfinished last line shows, and how long it is.
  tailText() {
    return this.screen.tailText();
  }

  tailSize() {
    return this.screen.tailSize();
  }
}
