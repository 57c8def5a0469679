// Line times as the gutter shows them, in each mode, and sections' durations.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatDuration, formatTime, nextTimeMode } from './times.js';

// Unix ms of a local time of day, in whatever zone the test runs.
const local = (h, m, s, ms) => new Date(2027, 0, 2, h, m, s, ms).getTime();

test('a time in each mode', () => {
  const start = local(9, 0, 0, 0);
  const cases = [
    ['local', local(9, 5, 7, 42), '09:05:07.042'],
    ['local', local(23, 59, 59, 999), '23:59:59.999'],
    ['local', local(0, 0, 0, 0), '00:00:00.000'],
    ['since', start, '+0:00.000'],
    ['since', start + 1500, '+0:01.500'],
    ['since', start + 59 * 60_000 + 59_999, '+59:59.999'],
    ['since', start + 3600_000, '+1:00:00'],
    ['since', start + 3 * 3600_000 + 2 * 60_000 + 5_999, '+3:02:05'],
    ['since', start + 100 * 3600_000, '+100:00:00'],
    ['since', start - 250, '+0:00.000'],     // before the start (another clock): the start
    ['off', start + 1500, ''],
    ['local', NaN, ''],                       // not known
    ['since', NaN, ''],
  ];
  for (const [mode, ms, want] of cases) assert.equal(formatTime(mode, ms, start), want, `${mode} ${ms - start}`);
});

test('the button goes off, local, since the start, and off again', () => {
  const seen = ['off'];
  for (let i = 0; i < 3; i++) seen.push(nextTimeMode(seen[seen.length - 1]));
  assert.deepEqual(seen, ['off', 'local', 'since', 'off']);
  assert.equal(nextTimeMode('whatever was stored'), 'off');
});

test('durations as people write them', () => {
  const cases = [
    [0, '0s'], [1.5, '1.5s'], [0.04, '0.0s'], [9.99, '9.9s'], [3, '3s'], [10.7, '10s'], [45, '45s'],
    [65, '1m 05s'], [125.9, '2m 05s'], [3600, '1h 00m'], [3725, '1h 02m'],
  ];
  for (const [seconds, want] of cases) assert.equal(formatDuration(seconds), want, String(seconds));
});
