// Search through the lines of a store: hits, the lines with hits, and lines that change.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Search } from './search.js';
import { LineStore } from './store.js';

function storeOf(text) {
  const store = new LineStore();
  store.append(text);
  store.index();
  return store;
}

// Every hit as [line, nth], once the whole log is searched.
function hits(store, re, plain) {
  const search = new Search(store);
  search.reset(re, plain);
  while (!search.scan(Infinity));
  const out = [];
  for (let i = 0; i < search.count; i++) out.push([search.hitLines[i], search.hitNth[i]]);
  return { out, search };
}

test('hits are found in every line, colours left out, as text and as patterns', () => {
  const store = storeOf('an apple\n\x1b[31mba\x1b[0mnana\nno\naaa\n');
  const cases = [
    [/a/gi, true, [[0, 0], [0, 1], [1, 0], [1, 1], [1, 2], [3, 0], [3, 1], [3, 2]]],
    [/ban/g, true, [[1, 0]]],
    [/^a/g, false, [[0, 0], [3, 0]]],
    [/a*/g, false, [[0, 0], [0, 1], [1, 0], [1, 1], [1, 2], [3, 0]]],
    [/x/g, true, []],
  ];
  for (const [re, plain, want] of cases) assert.deepEqual(hits(store, re, plain).out, want, String(re));
});

test('a plain query never matches across lines, also where blocks meet', () => {
  const lines = Array.from({ length: 5000 }, (_, i) => (i === 2047 ? 'end-of' : i === 2048 ? '-block' : `l${i}`));
  const store = storeOf(`${lines.join('\n')}\n`);
  assert.deepEqual(hits(store, /of-bl/g, true).out, []);
  assert.deepEqual(hits(store, /block/g, true).out, [[2048, 0]]);
  const { search } = hits(store, /l4999/g, true);
  assert.deepEqual([search.count, search.lineCount, search.lines[0]], [1, 1, 4999]);
});

test('notices are not searched', () => {
  const store = storeOf('keep 1\n');
  store.pushNotice('… 10 bytes of earlier output are no longer kept …');
  store.append('keep 2\n');
  store.index();
  assert.deepEqual(hits(store, /kept|keep/g, true).out, [[0, 0], [2, 0]]);
});

test('lines that changed are searched again, the hits before them kept', () => {
  const store = storeOf('hit\nhit\nmiss\n');
  const { search } = hits(store, /hit/g, true);
  assert.equal(search.count, 2);
  store.append('\x1b[2A\x1b[2Kmiss\n');
  store.index();
  assert.equal(search.forget(store.changes()), true);
  while (!search.scan(Infinity));
  assert.deepEqual([...search.hitLines.subarray(0, search.count)], [0]);
  assert.equal(search.forget(Infinity), false);
});

test('the first hit from a line wraps round once all is searched', () => {
  const store = storeOf('a\nb\na\nb\n');
  const { search } = hits(store, /a/g, true);
  assert.deepEqual([0, 1, 2, 3].map((i) => search.firstHitFrom(i)), [0, 1, 1, 0]);
});
