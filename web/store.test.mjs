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
