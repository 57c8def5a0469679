// The rows of the virtual list: which line each row shows, and with wrapping, how many
// screen rows come before each row. The rows are every line, or the lines with a search
// hit while the filter is on, or the lines no folded section hides. Only the rows near the
// screen are ever in the page; this says where they are without looking at the others.

import { firstAtLeast } from './search.js';

// The position of `index` in `rows[0, count)`, ascending, or -1.
function rowIn(rows, count, index) {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (rows[mid] < index) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && rows[lo] === index ? lo : -1;
}

/// Rows of the lines of `store` (a LineStore), `search` (a Search) and the store's
/// sections. `tailText` and `tailWidth` are the unfinished last line's, as the page shows
/// it; `wrap` and `columns` how the page lays lines out.
export class RowIndex {
  constructor(store, search) {
    this.store = store;
    this.search = search;
    this.sections = store.sections;
    this.wrap = true;
    this.columns = 80;          // characters per screen row when wrapping
    this.tailText = '';
    this.tailWidth = 0;
    this.prefix = new Float64Array(1024);   // prefix[r]: screen rows before row r
    this.prefixRows = 0;        // rows whose prefix[r + 1] is known
  }

  filtering() {
    return this.search.filter && this.search.re !== null;
  }

  folding() {
    return !this.filtering() && this.sections.active();
  }

  count() {
    if (this.filtering()) return this.search.lineCount;
    const tail = this.tailText ? 1 : 0;
    if (this.folding()) return this.sections.rowCount + (tail && this.sections.tailShown() ? 1 : 0);
    return this.store.lines.length + tail;
  }

  lineAt(row) {
    if (this.filtering()) return this.search.lines[row];
    if (this.folding()) return row < this.sections.rowCount ? this.sections.rows[row] : this.store.lines.length;
    return row;
  }

  // The row of line `index`, or -1 when it is not on show.
  rowOf(index) {
    if (this.filtering()) return rowIn(this.search.lines, this.search.lineCount, index);
    if (this.folding()) {
      if (index >= this.store.lines.length) {
        return this.tailText && this.sections.tailShown() ? this.sections.rowCount : -1;
      }
      return rowIn(this.sections.rows, this.sections.rowCount, index);
    }
    return index;
  }

  // The row of line `index`, or of the first line on show after it, or the last row.
  rowNear(index) {
    const count = this.count();
    let lo = 0;
    let hi = count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.lineAt(mid) < index) lo = mid + 1;
      else hi = mid;
    }
    return Math.max(0, Math.min(lo, count - 1));
  }

  // Screen rows line `index` takes when wrapping: its characters over the columns.
  screenRows(index) {
    const width = index < this.store.lines.length ? this.store.widths[index] : this.tailWidth;
    return width <= this.columns ? 1 : Math.ceil(width / this.columns);
  }

  // What the rows are, or how wide, changed: the screen rows before each are to be counted
  // again.
  reset() {
    this.prefixRows = 0;
  }

  // Lines from `from` on changed width: the rows from theirs on are counted again.
  linesChanged(from) {
    let row = from;
    if (this.filtering()) row = this.search.rowOf(from);
    else if (this.folding()) row = firstAtLeast(this.sections.rows, this.sections.rowCount, from);
    this.prefixRows = Math.min(this.prefixRows, row);
  }

  finishedRows() {
    if (this.filtering()) return this.search.lineCount;
    return this.folding() ? this.sections.rowCount : this.store.lines.length;
  }

  extend() {
    const target = this.finishedRows();
    if (this.prefixRows >= target) return;
    if (this.prefix.length < target + 1) {
      const grown = new Float64Array(Math.max(target + 1, this.prefix.length * 2));
      grown.set(this.prefix.subarray(0, this.prefixRows + 1));
      this.prefix = grown;
    }
    const sums = this.prefix;
    const width = this.store.widths;
    const cols = this.columns;
    const rows = this.filtering() ? this.search.lines : this.folding() ? this.sections.rows : null;
    sums[0] = 0;
    let sum = sums[this.prefixRows];
    for (let r = this.prefixRows; r < target; r++) {
      const w = width[rows ? rows[r] : r];
      sum += w <= cols ? 1 : Math.ceil(w / cols);
      sums[r + 1] = sum;
    }
    this.prefixRows = target;
  }

  // The screen rows before row `row`.
  before(row) {
    if (!this.wrap) return row;
    this.extend();
    if (row <= this.prefixRows) return this.prefix[row];
    return this.prefix[this.prefixRows] + this.screenRows(this.store.lines.length);   // after the unfinished line
  }

  total() {
    return this.before(this.count());
  }

  // The row on screen row `target`.
  rowAtScreenRow(target) {
    const count = this.count();
    if (!this.wrap) return Math.min(Math.max(0, Math.floor(target)), Math.max(0, count - 1));
    this.extend();
    let lo = 0;
    let hi = count - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (this.before(mid) <= target) lo = mid;
      else hi = mid - 1;
    }
    return Math.max(0, lo);
  }
}
