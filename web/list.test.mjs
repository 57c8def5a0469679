// The rows of the virtual list: which line each shows and the screen rows before it, for
// every line, the filter's lines and the lines no folded section hides.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { RowIndex } from './list.js';
import { Search } from './search.js';
import { LineStore } from './store.js';

function rowsOf(text, columns = 10) {
  const store = new LineStore();
  store.append(text);
  store.index();
  const search = new Search(store);
  const rows = new RowIndex(store, search);
  rows.columns = columns;
  return { store, search, rows };
}

const lineOfEachRow = (rows) => Array.from({ length: rows.count() }, (_, r) => rows.lineAt(r));

test('wrapped lines take the screen rows their width needs', () => {
  const { rows } = rowsOf(`short\n${'x'.repeat(25)}\n\ttab\nlast\n`);
  assert.deepEqual([0, 1, 2, 3, 4].map((r) => rows.before(r)), [0, 1, 4, 6, 7]);
  assert.deepEqual([0, 1, 3.9, 4, 6, 99].map((y) => rows.rowAtScreenRow(y)), [0, 1, 1, 2, 3, 3]);
  rows.wrap = false;
  assert.deepEqual([0, 1, 2, 3].map((r) => rows.before(r)), [0, 1, 2, 3]);
});

test('the unfinished line is the last row', () => {
  const { rows } = rowsOf('a\nb\n');
  rows.tailText = 'c';
  rows.tailWidth = 15;
  assert.equal(rows.count(), 3);
  assert.equal(rows.lineAt(2), 2);
  assert.equal(rows.total(), 4);
});

test('the filter shows the lines with hits', () => {
  const { search, rows } = rowsOf('a1\nb\na2\nb\na3\n');
  search.reset(/a/g, true);
  search.scan(Infinity);
  search.filter = true;
  rows.reset();
  assert.deepEqual(lineOfEachRow(rows), [0, 2, 4]);
  assert.deepEqual([0, 1, 2, 4].map((i) => rows.rowOf(i)), [0, -1, 1, 2]);
});

test('folded sections hide their lines; a line hidden is near the next on show', () => {
  const { store, rows } = rowsOf('top\n::group::g\ninside\n::endgroup::\nafter\n');
  assert.deepEqual(lineOfEachRow(rows), [0, 1, 4]);
  assert.deepEqual([2, 3, 4].map((i) => [rows.rowOf(i), rows.rowNear(i)]), [[-1, 2], [-1, 2], [2, 2]]);
  store.sections.setFolded(store.sections.headerAt(1), false);
  rows.reset();
  assert.deepEqual(lineOfEachRow(rows), [0, 1, 2, 4]);
});

test('lines the screen rewrote are counted again', () => {
  const { store, rows } = rowsOf('a\nb\nc\n', 4);
  assert.equal(rows.total(), 3);
  store.append(`\x1b[2A\x1b[2K${'y'.repeat(10)}\n`);
  store.index();
  rows.linesChanged(store.changes());
  assert.equal(rows.total(), 5);
});
