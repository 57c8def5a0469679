// Errors and warnings in the log: which lines are marked as one, what such a line shows,
// and where their marks go in the gutter beside the scrollbar.
//
// A line is an error when it is GitHub's `::error ...::message` command or starts with
// `error:`, `ERROR`, `FAILED` or `fatal:`; a warning when it is `::warning ...::message`.
// A command shows its message (its properties go in the line's title), never its syntax.

import { SGR_ANY } from './ansi.js';

export const ERROR = 1;
export const WARNING = 2;

const COMMAND = /^\s*::(error|warning)(?: ([^:]*))?::(.*)$/;
const ERROR_START = /^(?:error:|ERROR\b|FAILED\b|fatal:)/;
// The only first characters a marked line can have, to skip the others at once: a table
// of the ASCII ones, looked up for every line, and the other spaces.
const FIRST = /^[\s:eEFf\x1b]/;
const FIRST_ASCII = new Uint8Array(128);
for (const c of ' \t\n\v\f\r:eEFf\x1b') FIRST_ASCII[c.charCodeAt(0)] = 1;
const mayBeMarked = (text) => {
  const first = text.charCodeAt(0);   // NaN for an empty line
  return first < 128 ? FIRST_ASCII[first] === 1 : FIRST.test(text);
};

// GitHub's escapes in a command's message and properties.
function unescapeData(text) {
  return text.replace(/%(25|0D|0A|3A|2C)/gi, (_, code) =>
    ({ '25': '%', '0D': ' ', '0A': ' ', '3A': ':', '2C': ',' })[code.toUpperCase()]);
}

/// What line `text` (colour sequences kept) is marked as: null, or { kind, message, title }
/// where `message` is the text to show in its place (null: the line shows as it is) and
/// `title` what the command said about where (file=..., line=...), or ''.
export function problemOf(text) {
  if (!mayBeMarked(text)) return null;
  const plain = text.includes('\x1b') ? text.replace(SGR_ANY, '') : text;
  const command = COMMAND.exec(plain);
  if (command) {
    const properties = command[2] ? command[2].split(',').map((p) => unescapeData(p.trim())) : [];
    return {
      kind: command[1] === 'error' ? ERROR : WARNING,
      message: unescapeData(command[3]),
      title: properties.join(', '),
    };
  }
  return ERROR_START.test(plain) ? { kind: ERROR, message: null, title: '' } : null;
}

// The position in `array[0, count)`, ascending, of the first value at least `value`.
function firstAtLeast(array, count, value) {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (array[mid] < value) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

class LineSet {
  constructor() {
    this.lines = new Int32Array(256);
    this.count = 0;
  }

  has(index) {
    const at = firstAtLeast(this.lines, this.count, index);
    return at < this.count && this.lines[at] === index;
  }

  // Lines come in order; a changed line is one near the end, so the shift is short.
  add(index) {
    const at = firstAtLeast(this.lines, this.count, index);
    if (at < this.count && this.lines[at] === index) return;
    if (this.count === this.lines.length) {
      const grown = new Int32Array(this.lines.length * 2);
      grown.set(this.lines);
      this.lines = grown;
    }
    this.lines.copyWithin(at + 1, at, this.count);
    this.lines[at] = index;
    this.count++;
  }

  remove(index) {
    const at = firstAtLeast(this.lines, this.count, index);
    if (at >= this.count || this.lines[at] !== index) return;
    this.lines.copyWithin(at, at + 1, this.count);
    this.count--;
  }

  // The first line at or after `index`, or -1.
  firstFrom(index) {
    const at = firstAtLeast(this.lines, this.count, index);
    return at < this.count ? this.lines[at] : -1;
  }

  // Whether a line of [from, to) is in the set.
  anyIn(from, to) {
    const at = firstAtLeast(this.lines, this.count, from);
    return at < this.count && this.lines[at] < to;
  }
}

/// The error and warning lines of a log, kept as lines are added and changed.
export class Problems {
  constructor() {
    this.errors = new LineSet();
    this.warnings = new LineSet();
    this.titles = new Map();   // line -> what its command said about where
    this.version = 0;          // changes with every change to the lines
  }

  // Line `index` is now `problem` (from problemOf, or null).
  set(index, problem) {
    const kind = problem ? problem.kind : 0;
    if (kind === 0 && (this.titles.size === 0 || !this.titles.has(index)) && !this.kindOf(index)) return;
    this.errors.remove(index);
    this.warnings.remove(index);
    this.titles.delete(index);
    if (kind === ERROR) this.errors.add(index);
    if (kind === WARNING) this.warnings.add(index);
    if (problem && problem.title) this.titles.set(index, problem.title);
    this.version++;
  }

  kindOf(index) {
    if (this.errors.count > 0 && this.errors.has(index)) return ERROR;
    if (this.warnings.count > 0 && this.warnings.has(index)) return WARNING;
    return 0;
  }

  titleOf(index) {
    return this.titles.get(index) || '';
  }

  errorCount() {
    return this.errors.count;
  }

  // The error and warning lines together.
  count() {
    return this.errors.count + this.warnings.count;
  }

  // The first error line at or after `index`, or -1.
  errorFrom(index) {
    return this.errors.firstFrom(index);
  }

  /// The gutter's marks: for each of `height` pixel rows, ERROR, WARNING or 0, the rows
  /// standing for the lines [lineAt(y), lineAt(y + 1)) for y in [0, height), where
  /// lineAt(height) is past the last line. One search per pixel row, whatever the
  /// number of lines or marks: an error wins its row over a warning.
  marks(height, lineAt) {
    const rows = new Uint8Array(Math.max(0, height));
    if (this.errors.count === 0 && this.warnings.count === 0) return rows;
    let next = lineAt(0);
    for (let y = 0; y < height; y++) {
      const from = next;
      next = lineAt(y + 1);
      // A line taller than a pixel row has every row it covers.
      const to = Math.max(from + 1, next);
      if (this.errors.anyIn(from, to)) rows[y] = ERROR;
      else if (this.warnings.anyIn(from, to)) rows[y] = WARNING;
    }
    return rows;
  }
}
