// Errors and warnings: which lines are marked, what they show, and the gutter's marks.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ERROR, Problems, WARNING, problemOf } from './problems.js';
import { LineStore } from './store.js';

test('lines are marked as errors or warnings by their command or their start', () => {
  const cases = [
    // [line, kind, message shown, title]
    ['::error::Missing semicolon', ERROR, 'Missing semicolon', ''],
    ['::error file=app.js,line=10,col=15::Missing semicolon', ERROR, 'Missing semicolon',
     'file=app.js, line=10, col=15'],
    ['::warning::deprecated %25 call%0Anext', WARNING, 'deprecated % call next', ''],
    ['::warning title=a%3Ab%2Cc::x::y', WARNING, 'x::y', 'title=a:b,c'],
    ['  ::error::indented', ERROR, 'indented', ''],
    ['\x1b[31m::error::coloured\x1b[0m', ERROR, 'coloured', ''],
    ['error: linker command failed', ERROR, null, ''],
    ['ERROR: could not build wheels', ERROR, null, ''],
    ['ERROR 1045 (28000): Access denied', ERROR, null, ''],
    ['FAILED tests/test_x.py::test_y - AssertionError', ERROR, null, ''],
    ['fatal: not a git repository', ERROR, null, ''],
    ['\x1b[1;31merror:\x1b[0m bold', ERROR, null, ''],
    // Not marked.
    ['::notice::for information', 0],
    ['::error', 0],
    ['::group::Build', 0],
    ['src/a.c:3:1: error: expected ;', 0],
    ['ERRORS: none', 0],
    ['FAILEDX', 0],
    ['Error: capitalised', 0],
    [' error: after a space', 0],
    ['no errors here', 0],
    ['', 0],
  ];
  for (const [line, kind, message, title] of cases) {
    const problem = problemOf(line);
    if (kind === 0) {
      assert.equal(problem, null, JSON.stringify(line));
    } else {
      assert.deepEqual(problem, { kind, message, title }, JSON.stringify(line));
    }
  }
});

test('the store marks lines as they come and as the screen changes them', () => {
  const store = new LineStore();
  store.append('ok\n::error file=a.c::broken\nfine\n::warning::careful\nFAILED one\n');
  store.index();
  assert.deepEqual([0, 1, 2, 3, 4].map((i) => store.problems.kindOf(i)), [0, ERROR, 0, WARNING, ERROR]);
  assert.equal(store.lines[1], 'broken', 'a command shows its message');
  assert.equal(store.problems.titleOf(1), 'file=a.c');
  assert.equal(store.lines[3], 'careful');
  assert.equal(store.lines[4], 'FAILED one', 'an error by its start shows as it is');
  // A progress line rewritten by a carriage return into an error, and an error line
  // overwritten by cursor movement.
  store.append('working\rerror: gave up\nerror: soon gone\n\x1b[1A\x1b[2Kall good\n');
  store.index();
  assert.equal(store.lines[5], 'error: gave up');
  assert.equal(store.problems.kindOf(5), ERROR);
  assert.equal(store.lines[6], 'all good');
  assert.equal(store.problems.kindOf(6), 0);
  assert.equal(store.problems.errorCount(), 3);
  assert.deepEqual([0, 2, 5, 6].map((i) => store.problems.errorFrom(i)), [1, 4, 5, -1]);
});

test('the gutter has at most a mark a pixel row, errors over warnings', () => {
  const problems = new Problems();
  // 1000 lines on 10 pixel rows: 100 lines a row.
  for (let i = 0; i < 1000; i += 7) problems.set(i, { kind: WARNING, title: '' });
  problems.set(250, { kind: ERROR, title: '' });
  problems.set(999, { kind: ERROR, title: '' });
  const byFraction = (count, height) => (y) => Math.floor((y * count) / height);
  assert.deepEqual([...problems.marks(10, byFraction(1000, 10))],
                   [2, 2, 1, 2, 2, 2, 2, 2, 2, 1]);
  // Fewer lines than rows: a line covers every row it stands for.
  const few = new Problems();
  few.set(1, { kind: ERROR, title: '' });
  assert.deepEqual([...few.marks(6, byFraction(3, 6))], [0, 0, 1, 1, 0, 0]);
  // A line that stops being an error loses its mark.
  few.set(1, null);
  assert.deepEqual([...few.marks(6, byFraction(3, 6))], [0, 0, 0, 0, 0, 0]);
  assert.equal(few.errorCount(), 0);
});
