// Colour states, runs and what a line shows.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { BOLD, DEFAULT, SGR_ANY, applySgr, runsOf, scanColours, withLink } from './ansi.js';

const texts = (runs) => runs.filter((_, i) => i % 2 === 0);

test('a line is cut into runs of one state each', () => {
  const runs = runsOf('a\x1b[31mb\x1b[1mc\x1b[0md', DEFAULT);
  assert.deepEqual(texts(runs), ['a', 'b', 'c', 'd']);
  assert.equal(runs[1], DEFAULT);
  assert.equal(runs[3].fg, 1);
  assert.equal(runs[5].fg, 1);
  assert.equal(runs[5].flags, BOLD);
  assert.equal(runs[7], DEFAULT);
});

test('runs past the cap merge into one in the state reached there', () => {
  const parts = [];
  for (let i = 0; i < 20; i++) parts.push(`\x1b[${31 + (i % 7)}m${i}`);
  const line = parts.join('');
  const runs = runsOf(line, DEFAULT, 5);
  assert.equal(runs.length, 10);
  assert.deepEqual(texts(runs), ['0', '1', '2', '3', parts.slice(4).map((_, i) => String(i + 4)).join('')]);
  assert.equal(runs[9].fg, 1 + (4 % 7));
  // The whole text is kept, and so is the state after the line.
  assert.equal(texts(runs).join(''), line.replace(/\x1b\[[0-9;]*m/g, ''));
  assert.equal(scanColours(DEFAULT, line).state.fg, 1 + (19 % 7));
});

test('a million colour changes make a bounded number of runs', () => {
  const line = Array.from({ length: 1_000_000 }, (_, i) => `\x1b[${31 + (i % 7)}mx`).join('');
  const runs = runsOf(line, DEFAULT);
  assert.ok(runs.length <= 8000, `${runs.length / 2} runs`);
  assert.equal(texts(runs).join('').length, 1_000_000);
});

test('the width of a line counts neither colour sequences nor more than 8 for a tab', () => {
  const cases = [
    ['plain', 5],
    ['\x1b[1;31mred\x1b[0m', 3],
    ['a\tb', 10],
    ['\x1b[38;5;208m\tx', 9],
  ];
  for (const [text, width] of cases) assert.equal(scanColours(DEFAULT, text).width, width, JSON.stringify(text));
});

test('equal parameters from equal states lead to the same state', () => {
  const a = applySgr(applySgr(DEFAULT, '1'), '38;5;208');
  const b = applySgr(applySgr(DEFAULT, '38;5;208'), '1');
  assert.equal(a, b);
  assert.equal(applySgr(a, '0'), DEFAULT);
  assert.equal(applySgr(a, ''), DEFAULT);
});

test('a link is part of the state, and a colour reset keeps it', () => {
  const linked = withLink(applySgr(DEFAULT, '31'), 'https://example.com/');
  assert.equal(applySgr(linked, '0').link, 'https://example.com/');
  assert.equal(withLink(applySgr(linked, '0'), ''), DEFAULT);
  const line = 'a\x1b]8;;https://example.com/\x1b\\b\x1b]8;;\x1b\\c';
  const runs = runsOf(line, DEFAULT);
  assert.deepEqual(texts(runs), ['a', 'b', 'c']);
  assert.deepEqual([runs[1].link, runs[3].link, runs[5].link], ['', 'https://example.com/', '']);
  assert.equal(scanColours(DEFAULT, line).width, 3);
  assert.equal(line.replace(SGR_ANY, ''), 'abc');
});
