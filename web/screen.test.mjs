// The terminal screen at the bottom of the log, through the line store it writes into.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { DEFAULT, SGR_ANY, applySgr, runsOf } from './ansi.js';
import { Row, erasedLine, serialize, sgrOf } from './screen.js';
import { LineStore } from './store.js';

const plain = (text) => text.replace(SGR_ANY, '');

// What the log shows for `input`, given in pieces: its lines, the unfinished one last.
function shown(input, { rows = 100, pieces = [input] } = {}) {
  const store = new LineStore({ screen: { rows } });
  for (const piece of pieces) {
    store.append(piece);
    store.index();
  }
  const out = store.lines.map(plain);
  const tail = plain(store.tailText());
  if (tail) out.push(tail);
  return { out, store };
}

const fixture = (name) => readFileSync(new URL(`fixtures/${name}`, import.meta.url), 'latin1');

test('cursor movement and erasing are applied within the window', () => {
  const cases = [
    ['a carriage return writes over the line', 'progress 10%\rprogress 100%\ndone\n', ['progress 100%', 'done']],
    ['a shorter redraw keeps the rest', 'abcdef\rxy\n', ['xycdef']],
    ['backspaces', 'spin |\b/\b-\b \n', ['spin']],
    ['up and erase the line', 'one\ntwo\n\x1b[1A\x1b[2Kzwei\n', ['one', 'zwei']],
    ['up, then next line', 'a\nb\nc\n\x1b[3Ftop\x1b[2EC\n', ['top', 'b', 'C']],
    ['forward and back', 'abc\x1b[2Dx\x1b[3Cy\n', ['axc  y']],
    ['to a column', 'abcdef\x1b[3GX\n', ['abXdef']],
    ['to a row and column of the window', 'a\nb\nc\n\x1b[2;2HX\x1b[3d!\n', ['a', 'bX', 'c !']],
    ['f as H', 'aa\nbb\n\x1b[1;1fZ\n', ['Za', 'bb']],
    ['erase to the end of the line', 'hello world\x1b[6G\x1b[K\n', ['hello']],
    ['erase to the cursor', 'hello world\x1b[6G\x1b[1K\n', ['      world']],
    ['erase below', 'a\nb\nc\n\x1b[2A\x1b[J\n', ['a', '', '']],
    ['erase above', 'a\nb\nc\n\x1b[2A\x1b[1J\n', ['', '', 'c']],
    ['erase the screen', 'a\nb\n\x1b[2J\x1b[Hnew\n', ['new', '']],
    ['save and restore with ESC 7 and 8', 'a\x1b7bcd\x1b8X\n', ['aXcd']],
    ['save and restore with CSI s and u', 'one\ntwo\x1b[s\x1b[1A\rONE\x1b[u!\n', ['ONE', 'two!']],
    ['a position below the last line makes lines', 'a\n\x1b[4;1Hd\n', ['a', '', '', 'd']],
    ['a tab moves to the next stop', 'a\tb\x1b[1Gc\n', ['c       b']],
    ['carriage return and line feed', 'dos line\r\nnext\r\n', ['dos line', 'next']],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(shown(input).out, want, name);
});

// Lines that only return and erase to their end, as GitLab's markers and progress lines
// are, are taken without cells: each shows as the cells would show it.
test('a line that only returns and erases shows what its cells would', () => {
  const cases = [
    // line, taken without cells
    ['\x1b[0Kstep_start:1:prepare\r\x1b[0KPreparing', true],
    ['\x1b[0Kstep_end:2:prepare\r\x1b[0K', true],
    ['abc\x1b[Kdef', true],
    ['a long line\r\x1b[Kshort', true],
    ['one\rtwo\r\x1b[0Kthree\x1b[K', true],
    ['\x1b[K', true],
    ['abcdef\rxy', false],                   // a redraw that keeps the rest
    ['abc\r\x1b[0Kx\ry', false],             // a return not followed by an erase
    ['a\x1b[31mred\r\x1b[Kb', false],        // colours
    ['tab\there\r\x1b[Kx', false],
    ['abc\x1b[1K\r\x1b[Kd', false],          // another erase
  ];
  for (const [line, taken] of cases) {
    assert.equal(erasedLine(line) !== null, taken, JSON.stringify(line));
    const cells = new LineStore();
    cells.screen.write(line);
    cells.screen.lineFeed();
    cells.screen.flush();
    assert.deepEqual(shown(`before\n${line}\nafter\n`).out, ['before', ...cells.lines.map(plain), 'after'], JSON.stringify(line));
  }
});

test('what cannot be applied is dropped', () => {
  const cases = [
    ['a title', 'a\x1b]0;title\x07b\n', ['ab']],
    ['a string ended by ST', 'a\x1bPq#0;2;0;0;0\x1b\\b\n', ['ab']],
    ['private modes', '\x1b[?25lhidden cursor\x1b[?25h\n', ['hidden cursor']],
    ['a scroll region and a scroll', 'a\x1b[1;5r\x1b[2Sb\n', ['ab']],
    ['a character set', '\x1b(Bline\n', ['line']],
    ['controls', 'bell\x07 nul\x00 del\x7f\n', ['bell nul del']],
    ['a sequence cut by the end of the stream', 'text\x1b[3', ['text']],
  ];
  for (const [name, input, want] of cases) assert.deepEqual(shown(input).out, want, name);
});

test('input cut anywhere shows as if it had come whole', () => {
  const inputs = [fixture('progress-layers.log'), fixture('spinner.log'), 'a\x1b[31mb\x1b[0mc\r\x1b[2Kd\x1b]0;t\x07e\n'];
  for (const input of inputs) {
    const whole = shown(input);
    const bytes = shown(input, { pieces: [...input] });
    assert.deepEqual(bytes.out, whole.out);
    assert.deepEqual(bytes.store.lines, whole.store.lines);
  }
});

test('a two-layer progress display ends as its last drawing', () => {
  const { out, store } = shown(fixture('progress-layers.log'));
  assert.deepEqual(out, ['Pulling build image', 'layer 1f2e: done', 'layer 9c0d: done', 'Image ready']);
  const done = runsOf(store.lines[1], store.startState(1));
  assert.equal(done[2], 'done');
  assert.equal(done[3].fg, 2);
  // The line below a redrawn one starts in the colours it had.
  assert.equal(store.startState(3), DEFAULT);
});

test('a spinner leaves only its last state', () => {
  assert.deepEqual(shown(fixture('spinner.log')).out, ['resolving', 'resolved 12 packages', 'counting']);
});

test('a redraw above the window stops at its top', () => {
  const { out } = shown(fixture('above-window.log'));
  assert.equal(out.length, 151);
  assert.equal(out[50], 'line 51');
  assert.equal(out[51], 'redrawn at the top');
  assert.equal(out[52], 'line 53');
  assert.equal(out[150], 'after the redraw');
});

test('lines that scrolled out of the window are final', () => {
  const { out } = shown('1\n2\n3\n4\n\x1b[9Ax\n', { rows: 2 });
  assert.deepEqual(out, ['1', '2', '3', 'x']);
});

test('a notice ends the window', () => {
  const store = new LineStore();
  store.append('before\n');
  store.index();
  store.pushNotice('… gap …');
  store.append('\x1b[5Aafter\n');
  store.index();
  assert.deepEqual(store.lines, ['before', '… gap …', 'after']);
  assert.equal(store.numberOf(2), 2);
});

test('a rewritten line keeps the colours of the lines below it', () => {
  const { store } = shown('\x1b[31mred\nstill red\n\x1b[2A\x1b[2K\x1b[0mplain\n');
  assert.equal(store.startState(0), DEFAULT);
  assert.equal(runsOf(store.lines[0], DEFAULT)[1], DEFAULT);
  assert.equal(store.startState(1).fg, 1);
  assert.equal(plain(store.lines[0]), 'plain');
});

test('a row is stored as text that sets each cell\'s colours', () => {
  const red = applySgr(DEFAULT, '31');
  const bold = applySgr(DEFAULT, '1;48;5;208');
  const row = new Row();
  [...'ab'].forEach((c, i) => row.put(i, c, red));
  row.put(2, 'c', bold);
  row.put(4, ' ', DEFAULT);
  assert.equal(serialize(row, DEFAULT), '\x1b[0;31mab\x1b[0;1;48;5;208mc');
  assert.equal(serialize(row, red, DEFAULT), 'ab\x1b[0;1;48;5;208mc\x1b[0m');
  for (const params of ['0', '1;2;3;4;7;9', '38;5;208;48;5;16', '38;2;1;2;3', '93;104']) {
    const state = applySgr(DEFAULT, params);
    assert.equal(applySgr(applySgr(DEFAULT, '1;31'), sgrOf(state).slice(2, -1)), state, params);
  }
});

// The runs of line `index` as [text, link] pairs, where a link is set.
function linkedRuns(store, index) {
  const runs = runsOf(store.lines[index], store.startState(index));
  const out = [];
  for (let i = 0; i < runs.length; i += 2) if (runs[i + 1].link) out.push([runs[i], runs[i + 1].link]);
  return out;
}

test('hyperlinks of the output keep http, https and mailto addresses only', () => {
  const { out, store } = shown(fixture('hyperlinks.log'));
  assert.deepEqual(out, ['docs: the manual and more', 'mail the team', 'plain http green link',
    'refused script file ftp']);
  assert.deepEqual(linkedRuns(store, 0), [['the manual', 'https://example.com/docs']]);
  assert.deepEqual(linkedRuns(store, 1), [['the team', 'mailto:dev@example.com']]);
  assert.deepEqual(linkedRuns(store, 2), [['green link', 'http://example.org/']]);
  assert.equal(runsOf(store.lines[2], store.startState(2))[3].fg, 2);
  assert.deepEqual(linkedRuns(store, 3), []);
  // No link is left open for the lines after them.
  assert.equal(store.endState(), DEFAULT);
});

test('a hyperlink stays open across lines until it is closed', () => {
  const { store } = shown('\x1b]8;;https://example.com/\x1b\\one\ntwo\x1b]8;;\x1b\\ three\n');
  assert.deepEqual(linkedRuns(store, 0), [['one', 'https://example.com/']]);
  assert.deepEqual(linkedRuns(store, 1), [['two', 'https://example.com/']]);
});
