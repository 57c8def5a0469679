// Sections of a build log: their markers, folding, and the lines on show.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { SGR_ANY } from './ansi.js';
import { markerOf } from './sections.js';
import { LineStore } from './store.js';

function storeOf(input) {
  const store = new LineStore();
  store.append(input);
  store.index();
  return store;
}

// The line numbers on show.
const onShow = (store) => [...store.sections.rows.subarray(0, store.sections.rowCount)].map((i) => i + 1);

const buildLog = () => readFileSync(new URL('fixtures/build-log.log', import.meta.url), 'latin1');

test('markers of each kind', () => {
  const cases = [
    ['::group::Build it', { start: true, kind: 'github', title: 'Build it', folded: true }],
    ['::endgroup::', { end: true, kind: 'github' }],
    ['--- unit', { start: true, kind: 'buildkite', title: 'unit', folded: true }],
    ['+++ e2e', { start: true, kind: 'buildkite', title: 'e2e', folded: false }],
    ['~~~ quiet', { start: true, kind: 'buildkite', title: 'quiet', folded: true }],
    ['\x1b[0Ksection_start:1700000000:build[collapsed=true]\r\x1b[0KBuild',
      { start: true, kind: 'gitlab', name: 'build', time: 1700000000, folded: true }],
    ['\x1b[0Ksection_start:1700000000:build\r\x1b[0KBuild',
      { start: true, kind: 'gitlab', name: 'build', time: 1700000000, folded: false }],
    ['\x1b[0Ksection_end:1700000009:build\r\x1b[0K', { end: true, kind: 'gitlab', name: 'build', time: 1700000009 }],
    ['^^^ +++', { open: true, kind: 'buildkite' }],
    ['---', null],
    ['--- ', null],
    ['a line about ::group::', null],
    ['section_start: in prose', null],
  ];
  for (const [raw, want] of cases) assert.deepEqual(markerOf(raw), want, JSON.stringify(raw));
});

test('a build log shows its headers, folded as its markers say, and never a marker', () => {
  const store = storeOf(buildLog());
  assert.deepEqual(onShow(store), [1, 2, 10, 11, 14, 15, 19, 20, 23]);
  const shown = store.lines.map((line) => line.replace(SGR_ANY, ''));
  assert.deepEqual([2, 5, 10, 11, 14, 15, 20].map((n) => shown[n - 1]), ['Preparing the environment',
    'Install dependencies', 'Running tests', 'unit tests', 'integration tests', 'database', 'teardown']);
  assert.ok(!shown.some((line) => /::|section_|^(---|\+\+\+|~~~)/.test(line)), JSON.stringify(shown));
  const sections = store.sections.list;
  assert.deepEqual(sections.map((s) => [s.start + 1, s.end + 1, s.parent ? s.parent.start + 1 : 0]),
    [[2, 9, 0], [5, 8, 2], [10, 22, 0], [11, 13, 10], [14, 19, 10], [15, 18, 14], [20, 22, 10]]);
  assert.deepEqual(sections.map((s) => store.sections.duration(s)), [65, null, 125, null, null, null, null]);
});

test('folding and opening a section', () => {
  const store = storeOf(buildLog());
  const prepare = store.sections.headerAt(1);
  store.sections.setFolded(prepare, false);
  assert.deepEqual(onShow(store), [1, 2, 3, 4, 5, 10, 11, 14, 15, 19, 20, 23]);
  store.sections.setFolded(store.sections.headerAt(4), false);
  assert.deepEqual(onShow(store).slice(0, 8), [1, 2, 3, 4, 5, 6, 7, 10]);
  store.sections.setFolded(prepare, true);
  assert.deepEqual(onShow(store), [1, 2, 10, 11, 14, 15, 19, 20, 23]);
});

test('a line inside folded sections is revealed by opening all around it', () => {
  const store = storeOf(buildLog());
  assert.equal(store.sections.reveal(16), true);   // "Needle in a folded group"
  assert.ok(onShow(store).includes(17));
  assert.equal(store.sections.reveal(16), false);
  assert.equal(store.sections.headerAt(1).folded, true);   // the other sections stay
});

test('lines arriving in a folded section that is still open are not on show', () => {
  const store = new LineStore();
  store.append('::group::live\none\n');
  store.index();
  assert.deepEqual(onShow(store), [1]);
  store.append('two\npart');
  store.index();
  assert.deepEqual(onShow(store), [1]);
  assert.equal(store.sections.tailShown(), false);
  store.append('ial\n::endgroup::\nafter\n');
  store.index();
  assert.deepEqual(onShow(store), [1, 6]);
  assert.equal(store.sections.size(store.sections.headerAt(0)), 3);
});

test('an end with nothing to end is an ordinary line, and sections ended by an outer one end', () => {
  const store = storeOf('::endgroup::\n\x1b[0Ksection_start:1:a\r\x1b[0KA\n::group::inner\nx\n' +
                        '\x1b[0Ksection_end:5:a\r\x1b[0K\ny\n');
  assert.equal(store.lines[0], '::endgroup::');
  const [outer, inner] = store.sections.list;
  assert.deepEqual([outer.end, inner.end], [4, 4]);
  assert.deepEqual(onShow(store), [1, 2, 3, 6]);
  assert.equal(store.sections.tailShown(), true);
});

test('^^^ +++ opens the last Buildkite section, and is never shown', () => {
  const store = storeOf('--- failing step\nerror: it broke\n^^^ +++\nmore\n');
  assert.equal(store.sections.list[0].folded, false);
  assert.deepEqual(store.lines, ['failing step', 'error: it broke', '', 'more']);
  assert.deepEqual(onShow(store), [1, 2, 4]);
});

test('a marker that came in pieces is found', () => {
  const store = new LineStore();
  for (const piece of ['::gr', 'oup::in ', 'pieces\nbody\n::end', 'group::\n']) {
    store.append(piece);
    store.index();
  }
  assert.deepEqual(store.lines, ['in pieces', 'body', '']);
  assert.deepEqual(onShow(store), [1]);
});

// GitLab's markers say how long their section took, by the job's own clock; other sections
// last from when their first line arrived to when their last one did; an open section has
// none yet.
test('durations by markers, else by line times', () => {
  const gitlab = (time, name, end) => `\x1b[0Ksection_${end ? 'end' : 'start'}:${time}:${name}\r\x1b[0K${end ? '' : name}\n`;
  const T = 1_798_851_097_000;
  const cases = [
    // [name, chunks as [text, times], each section's seconds]
    ['a GitHub group by its lines', [['::group::build\nmake\n', [[0, T]]], ['::endgroup::\n', [[0, T + 1500]]]], [1.5]],
    ['Buildkite to its last line', [['--- one\na\n', [[0, T]]], ['b\n', [[0, T + 2250]]], ['--- two\nc\n', [[0, T + 9000]]]],
      [2.25, null]],
    ['GitLab by its markers before line times', [[gitlab(100, 'x'), [[0, T]]], [gitlab(160, 'x', true), [[0, T + 30_000]]]],
      [60]],
    ['GitLab by its markers without line times', [[gitlab(100, 'x') + gitlab(160, 'x', true), null]], [60]],
    ['a group without line times has none', [['::group::a\nb\n::endgroup::\n', null]], [null]],
    ['an open group has none yet', [['::group::a\nb\n', [[0, T]]], ['c\n', [[0, T + 5000]]]], [null]],
    ['only its first line\'s time known', [['::group::a\n', [[0, T]]], ['::endgroup::\n', null]], [null]],
  ];
  for (const [name, chunks, want] of cases) {
    const store = new LineStore();
    for (const [text, times] of chunks) {
      store.append(text, null, times);
      store.index();
    }
    assert.deepEqual(store.sections.list.map((s) => store.sections.duration(s)), want, name);
  }
});
