// The log's lines: every finished line's text with its colour sequences, what each line
// takes on screen, the colour state before any line, and the unfinished last line. Text
// comes in as it arrives and is indexed within a time budget; the terminal screen at the
// bottom of the log applies cursor movement and erasing before lines are final.

import { DEFAULT, NEEDS_CLEANING, SGR_ANY, scanColours, widthOf } from './ansi.js';
import { Problems, problemOf } from './problems.js';
import { Screen } from './screen.js';
import { Sections, markerOf, mayBeMarker, mayStartMarker } from './sections.js';

const MARKER_LENGTH = 4096;   // longer lines are never section markers

const now = () => performance.now();

export class LineStore {
  /// `shownWidth`: the widest a line counts as on screen (longer ones show in slices).
  /// `onLine(index)` hears of every line added or changed.
  constructor({ shownWidth = Infinity, onLine = () => {}, screen = {} } = {}) {
    this.shownWidth = shownWidth;
    this.onLine = onLine;
    this.lines = [];        // every finished line's text, colour sequences kept
    this.escLines = [];     // indexes of the lines holding colour sequences, ascending
    this.escEnds = [];      // the colour state after each of them
    this.notices = [];      // indexes of notice lines (not numbered), ascending
    this.last = DEFAULT;    // the colour state after the last finished line
    this.widths = new Int32Array(1 << 12);   // each line's width in characters, tabs as 8
    this.queue = [];
    this.queueHead = 0;
    this.queuePos = 0;
    this.queuePlain = false;   // the chunk at the head has no control character but tab
    this.screen = new Screen(this, screen);
    this.changedFrom = Infinity;   // the first finished line changed since changes() was asked
    this.sections = new Sections();
    this.problems = new Problems();   // the error and warning lines
    this.rawHead = '';      // the start of the unfinished line as it came, for markers
    this.marker = null;     // the section marker of the line being written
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
      const grown = new Int32Array(Math.max(index + 1, this.widths.length * 2));
      grown.set(this.widths);
      this.widths = grown;
    }
    this.widths[index] = Math.min(width, this.shownWidth);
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
    this.onLine(index);   // it may have been shown as the unfinished line
  }

  // Sets the text of a finished line; the colour state after it stays as it was.
  replace(index, text) {
    if (this.lines[index] === text) return;
    text = this.classify(index, text);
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
  pushNotice(text) {
    this.screen.reset();
    this.notices.push(this.lines.length);
    this.push(text);
    this.screen.reset();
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

  // The text of a line without its colour sequences.
  plainOf(index) {
    const text = this.lines[index];
    return text.includes('\x1b') ? text.replace(SGR_ANY, '') : text;
  }

  // ---- text as it arrives ------------------------------------------------------------------

  append(text) {
    if (text) this.queue.push(text);
  }

  pending() {
    return this.queueHead < this.queue.length;
  }

  // Indexes queued text until `deadline` (a performance.now() time); true when all of it
  // is done.
  index(deadline = Infinity) {
    const screen = this.screen;
    let lines = 0;
    while (this.queueHead < this.queue.length) {
      const chunk = this.queue[this.queueHead];
      if (this.queuePos === 0) this.queuePlain = !NEEDS_CLEANING.test(chunk);
      const plain = this.queuePlain;
      let pos = this.queuePos;
      // Plain lines written at the bottom, as most are, go in as they are.
      const direct = plain && screen.atBottom();
      for (;;) {
        const newline = chunk.indexOf('\n', pos);
        if (newline < 0) {
          if (direct) screen.moved();
          if (pos < chunk.length) {
            const part = chunk.slice(pos);
            if (this.rawHead.length < MARKER_LENGTH) this.rawHead += part.slice(0, MARKER_LENGTH);
            screen.writePart(part);
          }
          break;
        }
        const line = chunk.slice(pos, newline);
        if (direct) {
          if (mayStartMarker(line)) this.marker = markerOf(line);
          this.push(line, true);
        } else {
          const raw = this.rawHead === '' ? line : this.rawHead + line.slice(0, MARKER_LENGTH);
          this.rawHead = '';
          this.marker = raw.length <= 2 * MARKER_LENGTH && mayBeMarker(raw) ? markerOf(raw) : null;
          screen.writeLine(line, plain);
          this.marker = null;
        }
        pos = newline + 1;
        if ((++lines & 1023) === 0 && now() > deadline) {
          this.queuePos = pos;
          if (direct) screen.moved();
          screen.flush();
          return false;
        }
      }
      this.queue[this.queueHead++] = undefined;
      this.queuePos = 0;
    }
    this.queue.length = 0;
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
