// A terminal's screen at the bottom of the log: the last lines of output, in which cursor
// movement, carriage returns and erasing are applied as a terminal would, before the
// lines scroll out of it and are final.
//
// The screen writes into a line store (its `sink`), which keeps every line as text with
// its colour sequences. Most lines of most logs are taken as they are: only a line that
// holds a control or an escape sequence other than a colour is cut into cells, edited, and
// written back as text. Writing a line back never changes the colour state after it, so
// that the lines below it keep theirs.
//
// What the screen cannot apply (scroll regions, private modes, other sequences and
// controls) is dropped, never shown. A move above the window's top stops at it.

import {
  BOLD, DEFAULT, FAINT, INVERSE, ITALIC, SEQUENCE, STRIKE, UNDERLINE, applySequence, applySgr,
  withLink,
} from './ansi.js';

export const WINDOW_ROWS = 100;
export const WINDOW_COLUMNS = 250;

// Text a line can take as it is: no control but tab, no escape sequence but colours.
const SPECIAL = /[\x00-\x08\x0b-\x1a\x1c-\x1f\x7f]|\x1b(?!\[[0-9;:]*m)/;
export function isSimple(text) {
  return !SPECIAL.test(text);
}

// A line whose only controls are carriage returns and erases to the line's end (ESC [K,
// ESC [0K), as GitLab's section markers and many progress lines are: written at the
// bottom, it shows what follows its last carriage return, which an erase must follow.
const ERASING = /^(?:[^\x00-\x1f\x7f]|\r|\x1b\[0?K)*$/;
const ERASE = /\x1b\[0?K/g;
export function erasedLine(text) {
  if (!text.includes('\x1b') || !ERASING.test(text)) return null;
  const last = text.lastIndexOf('\r');
  if (last < 0) return text.replace(ERASE, '');
  if (!text.startsWith('\x1b[K', last + 1) && !text.startsWith('\x1b[0K', last + 1)) return null;
  return text.slice(last + 1).replace(ERASE, '');
}

function colourParams(colour, base, bright, extended) {
  if (colour < 0) return '';
  if (colour < 8) return `;${base + colour}`;
  if (colour < 16) return `;${bright + colour - 8}`;
  if (colour < 256) return `;${extended};5;${colour}`;
  const rgb = colour - 256;
  return `;${extended};2;${(rgb >> 16) & 255};${(rgb >> 8) & 255};${rgb & 255}`;
}

// The schemes an OSC 8 hyperlink may have; with another, its text shows without a link.
const LINK_SCHEMES = ['http:', 'https:', 'mailto:'];

// `uri` if it is an address a link may go to, else ''.
export function allowedLink(uri) {
  if (uri === '' || /[\x00-\x20\x7f]/.test(uri)) return '';
  try {
    return LINK_SCHEMES.includes(new URL(uri).protocol) ? uri : '';
  } catch {
    return '';
  }
}

// The colour sequence that sets the colours of `state` whatever the state before it.
export function sgrOf(state) {
  let params = '0';
  const { flags } = state;
  if (flags & BOLD) params += ';1';
  if (flags & FAINT) params += ';2';
  if (flags & ITALIC) params += ';3';
  if (flags & UNDERLINE) params += ';4';
  if (flags & INVERSE) params += ';7';
  if (flags & STRIKE) params += ';9';
  params += colourParams(state.fg, 30, 90, 38) + colourParams(state.bg, 40, 100, 48);
  return `\x1b[${params}m`;
}

// One row of the screen as cells: a character (a code point) and a colour state each.
export class Row {
  constructor() {
    this.chars = [];
    this.states = [];
    this.dirty = false;
  }

  // Writes `char` at `column`; the cells it skips become blanks.
  put(column, char, state) {
    while (this.chars.length < column) {
      this.chars.push(' ');
      this.states.push(DEFAULT);
    }
    this.chars[column] = char;
    this.states[column] = state;
  }

  // Blanks cells [from, to); past the row's end there is nothing to blank.
  erase(from, to) {
    const end = Math.min(to, this.chars.length);
    if (end >= this.chars.length) {
      this.chars.length = Math.min(this.chars.length, from);
      this.states.length = this.chars.length;
      return;
    }
    for (let i = from; i < end; i++) {
      this.chars[i] = ' ';
      this.states[i] = DEFAULT;
    }
  }

  clear() {
    this.chars.length = 0;
    this.states.length = 0;
  }
}

// A stored line's text as a row, its colours starting from `state`; tabs become blanks to
// the next multiple of 8. Returns the row and the state after it.
export function parseRow(text, state) {
  const row = new Row();
  SEQUENCE.lastIndex = 0;
  let from = 0;
  const take = (to) => {
    for (let i = from; i < to;) {
      const code = text.codePointAt(i);
      const char = String.fromCodePoint(code);
      i += char.length;
      if (code === 9) {
        const stop = row.chars.length + 8 - (row.chars.length % 8);
        while (row.chars.length < stop) row.put(row.chars.length, ' ', state);
      } else {
        row.put(row.chars.length, char, state);
      }
    }
  };
  let match;
  while ((match = SEQUENCE.exec(text)) !== null) {
    take(match.index);
    state = applySequence(state, match);
    from = SEQUENCE.lastIndex;
  }
  take(text.length);
  return { row, state };
}

// A row as text for a line whose colour state before it is `start`: a colour sequence
// wherever the state changes, and at the end one that leaves `end` (when given) in force.
// Blanks at the end of the row, on the default background, are dropped.
export function serialize(row, start, end = null) {
  const { chars, states } = row;
  let length = chars.length;
  while (length > 0 && chars[length - 1] === ' ' && states[length - 1].bg < 0 &&
         !(states[length - 1].flags & INVERSE)) length--;
  let out = '';
  let current = start;
  for (let i = 0; i < length; i++) {
    if (states[i] !== current) {
      out += transition(current, states[i]);
      current = states[i];
    }
    out += chars[i];
  }
  if (end !== null && current !== end) out += transition(current, end);
  return out;
}

// The sequences that lead from state `from` to state `to`.
function transition(from, to) {
  let out = '';
  if (from.fg !== to.fg || from.bg !== to.bg || from.flags !== to.flags) out += sgrOf(to);
  if (from.link !== to.link) out += `\x1b]8;;${to.link}\x1b\\`;
  return out;
}

const NORMAL = 0;
const ESCAPE = 1;     // after ESC
const CSI = 2;        // in ESC [ ... final
const STRING = 3;     // in OSC, DCS, SOS, PM or APC, up to BEL or ESC \
const STRING_ESC = 4; // ESC inside a string
const MAX_SEQUENCE = 4096;  // longer escape sequences are dropped whole

/// The screen. `sink` is the line store:
///   count()          finished lines
///   textOf(i)        the text of finished line i
///   startState(i)    the colour state before line i
///   endState()       the state after the last finished line
///   push(text, plain) adds a finished line (plain: no control or escape in it)
///   replace(i, text) sets the text of finished line i, the state after it unchanged
export class Screen {
  constructor(sink, { rows = WINDOW_ROWS, columns = WINDOW_COLUMNS } = {}) {
    this.sink = sink;
    this.rows = rows;
    this.columns = columns;
    this.start = 0;          // no line above this one is in the window
    this.line = 0;           // the cursor's line; sink.count() is the unfinished last line
    this.column = 0;
    this.pen = DEFAULT;      // the colour state text is written in
    this.tailPieces = [];    // the unfinished line while it is simple text, as it came
    this.tailLength = 0;
    this.tailRow = null;     // the unfinished line once it is cells
    this.edited = new Map(); // finished line -> its row, while being edited
    this.saved = null;       // the cursor that ESC 7 or CSI s saved
    this.mode = NORMAL;
    this.sequence = '';      // the escape sequence being read
  }

  // The first line of the window.
  top() {
    return Math.max(this.start, this.sink.count() - this.rows + 1);
  }

  // The cursor is at the start of an empty last line, in the colours the last line left:
  // a simple line can go in as it is.
  atBottom() {
    return this.line === this.sink.count() && this.column === 0 && this.tailRow === null &&
        this.tailLength === 0 && this.mode === NORMAL && this.pen === this.sink.endState();
  }

  // A line that ended with a line feed. `plain` says it holds no control but tab.
  writeLine(text, plain = false) {
    if (this.atBottom()) {
      if (!plain && text.endsWith('\r') && isSimple(text.slice(0, -1))) text = text.slice(0, -1);
      if (plain || isSimple(text)) {
        this.sink.push(text, plain);
        this.pen = this.sink.endState();
        this.scrolled();
        return;
      }
      const erased = erasedLine(text);
      if (erased !== null) {
        this.sink.push(erased, true);
        this.scrolled();
        return;
      }
    } else if (this.tailRow === null && this.tailLength > 0 && this.mode === NORMAL &&
               this.line === this.sink.count() && (plain || isSimple(text))) {
      this.tailPieces.push(text);
      this.sink.push(this.takeTailText(), false);
      this.pen = this.sink.endState();
      this.scrolled();
      return;
    }
    this.write(text);
    this.lineFeed();
  }

  // Text that is not (yet) a whole line.
  writePart(text) {
    if ((this.tailLength > 0 ? this.tailRow === null && this.mode === NORMAL : this.atBottom()) &&
        isSimple(text)) {
      this.tailPieces.push(text);
      this.tailLength += text.length;
      return;
    }
    this.write(text);
  }

  // What the unfinished last line shows, as stored text; its length in characters.
  tailText() {
    if (this.tailRow !== null) return serialize(this.tailRow, this.sink.endState());
    if (this.tailPieces.length > 1) this.tailPieces = [this.tailPieces.join('')];
    return this.tailPieces.length ? this.tailPieces[0] : '';
  }

  tailSize() {
    return this.tailRow !== null ? this.tailRow.chars.length : this.tailLength;
  }

  // Writes back every edited line; the store then has what the screen shows.
  flush() {
    for (const [index, row] of this.edited) {
      if (row.dirty) {
        this.sink.replace(index, serialize(row, this.sink.startState(index), this.sink.startState(index + 1)));
        row.dirty = false;
      }
    }
    this.edited.clear();
  }

  // Ends the window here: what is above can no longer change (a notice follows it).
  reset() {
    if (this.tailRow !== null || this.tailLength > 0) this.commitTail();
    this.flush();
    this.start = this.sink.count();
    this.line = this.start;
    this.column = 0;
    this.saved = null;
    this.mode = NORMAL;
    this.sequence = '';
  }

  // ---- inside ------------------------------------------------------------------------------

  takeTailText() {
    const text = this.tailPieces.join('');
    this.tailPieces = [];
    this.tailLength = 0;
    return text;
  }

  // The unfinished line becomes a finished one, and the cursor's line the next.
  commitTail() {
    if (this.tailRow !== null) {
      const text = serialize(this.tailRow, this.sink.endState(), this.pen);
      this.tailRow = null;
      this.sink.push(text, false);
    } else {
      this.sink.push(this.takeTailText(), false);
      this.pen = this.sink.endState();
    }
    this.scrolled();
  }

  // Lines were added at the bottom, the cursor at the start of the line below them.
  moved() {
    this.line = this.sink.count();
    this.scrolled();
  }

  // Lines that left the window are written back and forgotten.
  scrolled() {
    const count = this.sink.count();
    if (this.line === count - 1 && this.tailRow === null && this.tailLength === 0) this.line = count;
    const top = this.top();
    for (const [index, row] of this.edited) {
      if (index >= top) continue;
      if (row.dirty) {
        this.sink.replace(index, serialize(row, this.sink.startState(index), this.sink.startState(index + 1)));
      }
      this.edited.delete(index);
    }
  }

  lineFeed() {
    const count = this.sink.count();
    this.column = 0;
    if (this.line < count) {
      this.line++;
      return;
    }
    this.commitTail();
    this.line = this.sink.count();
  }

  // The row of line `index` in the window, made cells to edit.
  rowAt(index) {
    const count = this.sink.count();
    if (index === count) {
      if (this.tailRow === null) {
        const simple = this.tailLength > 0;
        const { row, state } = parseRow(this.takeTailText(), this.sink.endState());
        this.tailRow = row;
        if (simple) {
          // Simple text was written at its end, in the colours it set.
          this.pen = state;
          this.column = row.chars.length;
        }
      }
      return this.tailRow;
    }
    let row = this.edited.get(index);
    if (!row) {
      row = parseRow(this.sink.textOf(index), this.sink.startState(index)).row;
      this.edited.set(index, row);
    }
    return row;
  }

  // Moves the cursor to line `index` of the window, clamped to it; lines below the last
  // one are made, as a terminal's screen has them.
  moveTo(index) {
    const top = this.top();
    const target = Math.min(Math.max(index, top), top + this.rows - 1);
    while (this.sink.count() < target) {
      this.rowAt(this.sink.count());
      this.commitTail();
    }
    this.line = target;
  }

  moveColumn(column) {
    this.column = Math.min(Math.max(0, column), Math.max(this.columns - 1, 0));
  }

  write(text) {
    // The column is known from here on.
    if (this.tailRow === null && this.tailLength > 0) this.rowAt(this.sink.count());
    for (let i = 0; i < text.length;) {
      if (this.mode !== NORMAL) {
        this.escapeChar(text[i]);
        i++;
        continue;
      }
      const code = text.charCodeAt(i);
      if (code >= 0x20 && code !== 0x7f) {
        i = this.printable(text, i);
        continue;
      }
      i++;
      if (code === 0x1b) {
        this.mode = ESCAPE;
        this.sequence = '';
      } else if (code === 13) {
        this.column = 0;
      } else if (code === 10) {
        this.lineFeed();
      } else if (code === 8) {
        this.column = Math.max(0, this.column - 1);
      } else if (code === 9) {
        this.column = Math.min(this.column + 8 - (this.column % 8), Math.max(this.columns - 1, this.column));
      }
    }
  }

  // Writes the printable characters from `from` on; returns where they end.
  printable(text, from) {
    const row = this.rowAt(this.line);
    row.dirty = true;
    let i = from;
    while (i < text.length) {
      const code = text.charCodeAt(i);
      if (code < 0x20 || code === 0x7f) break;
      let char = text[i];
      if (code >= 0xd800 && code <= 0xdbff && i + 1 < text.length) char = text.slice(i, i + 2);
      row.put(this.column++, char, this.pen);
      i += char.length;
    }
    return i;
  }

  escapeChar(char) {
    if (this.mode === ESCAPE) {
      if (char === '[') {
        this.mode = CSI;
      } else if (char === ']' || char === 'P' || char === 'X' || char === '^' || char === '_') {
        this.mode = STRING;
        this.sequence = char;
      } else if (char >= ' ' && char <= '/') {
        this.sequence += char;   // an intermediate: the final character follows
      } else {
        this.mode = NORMAL;
        if (this.sequence === '') this.escape(char);
      }
      return;
    }
    if (this.mode === CSI) {
      const code = char.charCodeAt(0);
      if (code >= 0x40 && code <= 0x7e) {
        this.mode = NORMAL;
        if (this.sequence.length <= MAX_SEQUENCE) this.csi(this.sequence, char);
      } else if (code < 0x20 || code > 0x7e) {
        this.mode = NORMAL;  // not a sequence after all: it is dropped
      } else {
        this.sequence += char;
      }
      return;
    }
    if (this.mode === STRING) {
      if (char === '\x07') this.endString();
      else if (char === '\x1b') this.mode = STRING_ESC;
      else if (this.sequence.length <= MAX_SEQUENCE) this.sequence += char;
      return;
    }
    // STRING_ESC: ESC \ ends the string; anything else is inside it.
    if (char === '\\') {
      this.endString();
    } else {
      this.mode = STRING;
      if (this.sequence.length <= MAX_SEQUENCE) this.sequence += '\x1b' + char;
    }
  }

  // An OSC 8 hyperlink opens or closes; other strings are dropped.
  endString() {
    this.mode = NORMAL;
    const text = this.sequence;
    if (text.length > MAX_SEQUENCE || !text.startsWith(']8;')) return;
    const semicolon = text.indexOf(';', 3);   // after the parameters
    if (semicolon < 0) return;
    this.pen = withLink(this.pen, allowedLink(text.slice(semicolon + 1)));
  }

  escape(char) {
    if (char === '7') this.save();
    else if (char === '8') this.restore();
  }

  save() {
    this.saved = { line: this.line, column: this.column, pen: this.pen };
  }

  restore() {
    if (!this.saved) return;
    this.moveTo(this.saved.line);
    this.column = this.saved.column;
    this.pen = this.saved.pen;
  }

  csi(sequence, final) {
    if (final === 'm') {
      if (/^[0-9;:]*$/.test(sequence)) this.pen = applySgr(this.pen, sequence);
      return;
    }
    if (!/^[0-9;]*$/.test(sequence)) return;   // private modes and the like
    const params = sequence === '' ? [] : sequence.split(';').map(Number);
    const n = params[0] > 0 ? params[0] : 1;
    const top = this.top();
    switch (final) {
      case 'A': this.moveTo(this.line - n); break;
      case 'B': this.moveTo(this.line + n); break;
      case 'C': this.moveColumn(this.column + n); break;
      case 'D': this.moveColumn(this.column - n); break;
      case 'E': this.moveTo(this.line + n); this.column = 0; break;
      case 'F': this.moveTo(this.line - n); this.column = 0; break;
      case 'G': this.moveColumn(n - 1); break;
      case 'H':
      case 'f':
        this.moveTo(top + n - 1);
        this.moveColumn((params[1] > 0 ? params[1] : 1) - 1);
        break;
      case 'd': this.moveTo(top + n - 1); break;
      case 'K': this.eraseInLine(params[0] || 0); break;
      case 'J': this.eraseInDisplay(params[0] || 0); break;
      case 's': this.save(); break;
      case 'u': this.restore(); break;
      default: break;
    }
  }

  eraseInLine(mode) {
    const row = this.rowAt(this.line);
    row.dirty = true;
    if (mode === 0) row.erase(this.column, Infinity);
    else if (mode === 1) row.erase(0, this.column + 1);
    else if (mode === 2) row.clear();
  }

  clearLine(index) {
    const row = this.rowAt(index);
    row.clear();
    row.dirty = true;
  }

  eraseInDisplay(mode) {
    const top = this.top();
    const count = this.sink.count();
    if (mode === 0) {
      this.eraseInLine(0);
      for (let i = this.line + 1; i <= count; i++) this.clearLine(i);
    } else if (mode === 1) {
      for (let i = top; i < this.line; i++) this.clearLine(i);
      this.eraseInLine(1);
    } else if (mode === 2 || mode === 3) {
      for (let i = top; i <= count; i++) this.clearLine(i);
    }
  }
}
