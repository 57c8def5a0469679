// The line store: lines as they arrive, within a time budget; widths; notices and numbers;
// the colour state before each line.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { DEFAULT } from './ansi.js';
import { LineStore } from './store.js';

test('text cut anywhere makes the same lines, the unfinished one apart', () => {
  const text = 'one\ntwo\r\n\x1b[31mthree\x1b[0m\nfour';
  for (const size of [1, 2, 5, text.length]) {
    const store = new LineStore();
    for (let at = 0; at < text.length; at += size) {
      store.append(text.slice(at, at + size));
      store.index();
    }
    assert.deepEqual(store.lines.length, 3, `pieces of ${size}`);
    assert.deepEqual([store.lines[0], store.lines[1]], ['one', 'two']);
    assert.equal(store.tailText(), 'four');
  }
});

test('indexing stops at its deadline and goes on where it stopped', () => {
  const store = new LineStore();
  store.append(`${Array.from({ length: 5000 }, (_, i) => `line ${i}`).join('\n')}\n`);
  assert.equal(store.index(0), false);
  assert.ok(store.lines.length >= 1024 && store.lines.length < 5000, `${store.lines.length} lines`);
  assert.equal(store.pending(), true);
  while (!store.index(0));
  assert.equal(store.lines.length, 5000);
  assert.equal(store.lines[4999], 'line 4999');
  assert.equal(store.pending(), false);
});

test('a line counts as wide as it shows, and no wider than the widest shown', () => {
  const store = new LineStore({ shownWidth: 100 });
  store.append(`plain\n\x1b[1mbold\x1b[0m\n\tx\n${'y'.repeat(500)}\n`);
  store.index();
  assert.deepEqual([...store.widths.subarray(0, 4)], [5, 4, 9, 100]);
});

test('notices have no number, and the lines after them keep theirs', () => {
  const store = new LineStore();
  store.append('a\nb\n');
  store.index();
  store.pushNotice('… gap …');
  store.append('c\n');
  store.index();
  assert.deepEqual([0, 1, 3].map((i) => store.numberOf(i)), [1, 2, 3]);
  assert.deepEqual([1, 2, 3].map((n) => store.indexOfNumber(n)), [0, 1, 3]);
  assert.equal(store.isNotice(2), true);
});

test('colours carry from line to line', () => {
  const store = new LineStore();
  store.append('\x1b[32mgreen\nstill\n\x1b[0mplain\nplain too\n');
  store.index();
  assert.deepEqual([0, 1, 2, 3].map((i) => store.startState(i).fg), [-1, 2, 2, -1]);
  assert.equal(store.endState(), DEFAULT);
});

// ---- the window of text held -----------------------------------------------------------------

const lineText = (n) => `line ${n} ${n % 7 === 0 ? 'wörd ✓' : 'plain'} ${'x'.repeat(n % 13)}`;

// The byte offset at which each line of `lines` starts, in a log of them.
function startsOf(lines) {
  const starts = [0];
  for (const line of lines) starts.push(starts[starts.length - 1] + Buffer.byteLength(line) + 1);
  return starts;
}

test('past its window the store drops the oldest text and keeps numbers, widths and colours', () => {
  const store = new LineStore({ window: 2000, screen: { rows: 5 } });
  const all = new LineStore({ window: Infinity, screen: { rows: 5 } });
  const text = Array.from({ length: 600 }, (_, i) => (i === 300 ? `\x1b[32m${lineText(i)}` : lineText(i))).join('\n');
  for (const target of [store, all]) {
    target.append(`${text}\n`);
    target.index();
    target.pushNotice('… gap …');
    target.append('after\n');
    target.index();
  }
  assert.equal(store.lines.length, all.lines.length);
  const held = store.lines.reduce((sum, line) => sum + (line === null ? 0 : line.length), 0);
  assert.ok(held <= 2000, `${held} characters held`);
  assert.ok(store.lines[0] === null && store.lines[599] === lineText(599));
  assert.equal(store.lines[600], '… gap …', 'notices are kept');
  assert.equal(store.lines[601], 'after');
  for (const i of [0, 299, 300, 301, 599]) {
    assert.equal(store.widths[i], all.widths[i], `width of ${i}`);
    assert.equal(store.startState(i).fg, all.startState(i).fg, `colours before ${i}`);
  }
  assert.deepEqual([store.numberOf(601), store.indexOfNumber(601)], [601, 601]);
  assert.equal(store.held(0), false);
  assert.equal(store.missingIn(0, 600), 0);
  assert.equal(store.plainOf(0), '');
});

test('the lines the screen can still change are never dropped', () => {
  const store = new LineStore({ window: 10, screen: { rows: 4 } });
  store.append('one\ntwo\nthree\nfour\nfive\n\x1b[3Aedited\n');
  store.index();
  assert.deepEqual(store.lines, [null, null, 'edited', 'four', 'five'],
                   'a line three up is rewritten though the window was passed');
});

test('checkpoints give the byte each line starts at, however the text is cut', () => {
  const lines = Array.from({ length: 3000 }, (_, i) => lineText(i));
  const raw = Buffer.from(`${lines.join('\n')}\n`);
  const starts = startsOf(lines);
  for (const size of [1000, 4093, raw.length]) {
    const store = new LineStore();
    const decoder = new TextDecoder();
    for (let at = 0; at < raw.length; at += size) {
      const end = Math.min(raw.length, at + size);
      const text = decoder.decode(raw.subarray(at, end), { stream: true });
      store.append(text);
      store.index();
    }
    assert.ok(store.checkCount >= 4, `${store.checkCount} checkpoints in pieces of ${size}`);
    for (let k = 0; k < store.checkCount; k++) {
      assert.equal(store.checkBytes[k], starts[store.checkLines[k]], `checkpoint ${k} in pieces of ${size}`);
    }
    const before = store.checkpointBefore(1000);
    const after = store.checkpointAfter(1000);
    assert.ok(before.line <= 1000 && after.line >= 1000 && after.line - before.line <= 1024);
  }
});

test('a checkpoint after a gap starts where the output goes on', () => {
  const store = new LineStore();
  store.pushNotice('… 500 bytes …', 500);
  store.append('a\nb\n');
  store.index();
  assert.deepEqual(store.checkpointBefore(1), { line: 1, byte: 500 });
  assert.equal(store.appendedEnd, 504);
});

test('lines held again are dropped again past their own window, oldest first', () => {
  const store = new LineStore({ window: 30, screen: { rows: 2 } });
  store.refetchWindow = 30;
  store.append(`${Array.from({ length: 40 }, (_, i) => `l${String(i).padStart(2, '0')}`).join('\n')}\n`);
  store.index();
  assert.equal(store.lines[0], null);
  store.restore(0, ['l00', 'l01', 'l02', 'l03', 'l04']);
  store.restore(10, ['l10', 'l11', 'l12', 'l13', 'l14']);
  assert.deepEqual(store.lines.slice(0, 5), ['l00', 'l01', 'l02', 'l03', 'l04']);
  store.restore(20, ['l20', 'l21']);
  assert.equal(store.lines[0], null, 'the first lines held again went first');
  assert.deepEqual(store.lines.slice(10, 12), ['l10', 'l11']);
  assert.deepEqual(store.lines.slice(20, 22), ['l20', 'l21']);
  assert.equal(store.dropFrom, 30);
  store.markGone(25, 27, 8);
  assert.deepEqual(store.goneSpan(26), [25, 27, 8]);
  assert.equal(store.goneSpan(27), null);
  assert.equal(store.missingIn(25, 28), 27);
  // Spans that meet or overlap are one.
  store.markGone(5, 8, 3);
  store.markGone(8, 12, 4);
  store.markGone(2, 6, 1);
  store.markGone(20, 26, 2);
  assert.deepEqual(store.gone, [[2, 12, 8], [20, 27, 10]]);
});

// Each line's arrival is its first text's: the times of a chunk are [position, Unix ms]
// pairs, each character having the time of the last pair at or before it.
test('each line has the time its first text came with', () => {
  const cases = [
    // [name, chunks as [text, times], each line's time (the unfinished one's last)]
    ['pieces cut lines anywhere', [['one\ntw', [[0, 100], [4, 200]]], ['o\nthree\nfo', [[0, 300], [2, 400]]],
                                   ['ur', [[0, 500]]]],
      [100, 200, 400, 400]],
    ['a line over two chunks has the first one\'s time', [['start of a ', [[0, 100]]], ['line\nnext\n', [[0, 200]]]],
      [100, 200, NaN]],
    ['text without times has none', [['a\nb', null], ['c\nd\n', [[0, 700]]], ['e\n', null]],
      [NaN, NaN, 700, NaN, NaN]],
    ['a line the screen ends at once', [['\x1b[1mbold\x1b[0m\n', [[0, 100]]], ['x\r\x1b[Ky\n', [[0, 200]]]],
      [100, 200, NaN]],
    ['an edit of the line above is not the next line\'s', [['a\n', [[0, 100]]], ['\x1b[1Ab\x1b[1B', [[0, 200]]],
                                                          ['c\n', [[0, 300]]]],
      [100, 300, NaN]],
  ];
  for (const [name, chunks, want] of cases) {
    const store = new LineStore();
    for (const [text, times] of chunks) {
      store.append(text, null, times);
      store.index();
    }
    const got = Array.from({ length: store.count() + 1 }, (_, i) => store.timeOf(i));
    assert.deepEqual(got, want, name);
  }
});

test('line times go on where indexing stopped, and stay with lines whose text is dropped', () => {
  const store = new LineStore({ window: 5000, screen: { rows: 5 } });
  const text = `${Array.from({ length: 3000 }, (_, i) => lineText(i)).join('\n')}\n`;
  const times = [1000, 2000].map((n) => [text.indexOf(`${lineText(n)}\n`), 1_798_851_097_000 + n]);
  store.append(text, null, [[0, 1_798_851_097_000], ...times]);
  assert.equal(store.index(0), false);
  while (!store.index(0));
  assert.equal(store.lines[0], null);
  const want = (n) => 1_798_851_097_000 + (n < 1000 ? 0 : n < 2000 ? 1000 : 2000);
  for (const n of [0, 999, 1000, 1023, 1024, 1999, 2000, 2999]) assert.equal(store.timeOf(n), want(n), `line ${n}`);
});
