// Dropped lines fetched again: the byte ranges planned from checkpoints, the replay that
// gives the lines as they were live, and the server's answers (206, 416, a server that
// serves no ranges, a failed request). The server is a fake fetch that serves the
// stream's bytes it holds by the Range contract.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { runsOf } from './ansi.js';
import { Refetcher, planFetch } from './refetch.js';
import { LineStore } from './store.js';

// A log that redraws: colours that carry over lines, progress redrawn with \r, two lines
// redrawn from below with cursor movement, GitHub commands and sections, one of them
// longer than what is replayed at once.
function output(count) {
  let text = '';
  for (let i = 0; i < count; i++) {
    if (i === 1000) text += '::group::a long one\n';
    else if (i === 1500) text += '::endgroup::\n';
    else if (i % 100 === 5) text += `pull a 0%\npull b 0%\n\x1b[2A\x1b[2Kpull a 100%\n\x1b[2Kpull b 100% (${i})\n`;
    else if (i % 50 === 3) text += `working 10%\rworking 50%\rdone ${i}\n`;
    else if (i % 30 === 0) text += `\x1b[3${i % 8}mcoloured ${i}\n`;
    else if (i % 77 === 0) text += `::error::broken ${i}\n`;
    else if (i % 200 === 9) text += `::group::step ${i}\ninside\n::endgroup::\n`;
    else text += `line ${i} ${i % 3 ? 'wörd' : 'word'}\x1b[0m\n`;
  }
  return Buffer.from(text);
}

// What line `index` of `store` shows: its runs of text and colour.
const shows = (store, index) => {
  const runs = runsOf(store.lines[index], store.startState(index));
  const out = [];
  for (let i = 0; i < runs.length; i += 2) if (runs[i]) out.push(runs[i], runs[i + 1].key);
  return JSON.stringify(out);
};

// A store fed `raw` in pieces of `size`, as the feed gives it.
function fed(raw, options, size = 777) {
  const store = new LineStore(options);
  const decoder = new TextDecoder();
  for (let at = 0; at < raw.length; at += size) {
    store.append(decoder.decode(raw.subarray(at, at + size), { stream: true }));
    store.index();
  }
  return store;
}

// A fetch that serves the bytes [start, raw.length) of the stream by the Range contract;
// `mode` 'ignore' answers 200 with all it has, 'fail' fails the request.
function server(raw, start = 0, mode = 'range') {
  const asked = [];
  const respond = (status, headers, body) => ({
    status,
    ok: status >= 200 && status < 300,
    headers: new Headers(headers),
    arrayBuffer: async () => body.buffer.slice(body.byteOffset, body.byteOffset + body.length),
    body: { cancel: async () => {} },
  });
  const fetch = async (url, init) => {
    const range = init.headers.Range;
    asked.push(range);
    if (mode === 'fail') throw new TypeError('network');
    if (mode === 'ignore') return respond(200, {}, raw.subarray(start));
    const [, first, last] = /^bytes=(\d+)-(\d+)$/.exec(range).map(Number);
    if (first < start || first >= raw.length) return respond(416, { 'Content-Range': `bytes */${raw.length}` }, Buffer.alloc(0));
    const end = Math.min(last, raw.length - 1);
    return respond(206, { 'Content-Range': `bytes ${first}-${end}/${raw.length}` }, raw.subarray(first, end + 1));
  };
  return { fetch, asked };
}

test('the plan reaches from a checkpoint some lines before to one some lines after', () => {
  const store = fed(output(3000), { window: Infinity });
  const plan = planFetch(store, 1500, 1510);
  assert.ok(plan.fromLine <= 1400 && plan.toLine >= 1610, JSON.stringify(plan));
  assert.deepEqual(store.checkpointBefore(plan.fromLine), { line: plan.fromLine, byte: plan.fromByte });
  assert.deepEqual(store.checkpointAfter(plan.toLine), { line: plan.toLine, byte: plan.toByte });
  // Without room before, from the nearest checkpoint; past the last one, nothing.
  assert.equal(planFetch(store, 10, 20).fromLine, 0);
  assert.equal(planFetch(store, store.lines.length + 10, store.lines.length + 20), null);
});

test('lines fetched again read as they did live', async () => {
  const raw = output(3000);
  const live = fed(raw, { window: Infinity });
  const store = fed(raw, { window: 8000 });
  assert.ok(store.dropFrom > 2000, `${store.dropFrom} lines dropped`);
  const { fetch, asked } = server(raw);
  const refetcher = new Refetcher(store, 's/x/raw', { fetch });
  for (let from = 0; from < store.dropFrom; from += 300) {
    store.refetchWindow = Infinity;
    await refetcher.fetchLines(from, Math.min(from + 300, store.dropFrom));
  }
  assert.equal(store.missingIn(0, store.dropFrom), -1);
  for (let i = 0; i < store.dropFrom; i++) assert.equal(shows(store, i), shows(live, i), `line ${i}`);
  assert.ok(asked.every((r) => /^bytes=\d+-\d+$/.test(r)), asked.join(' '));
  assert.equal(store.problems.kindOf(77), live.problems.kindOf(77));
});

test('bytes the server no longer has show as a gap; near its start, without the context', async () => {
  const raw = output(3000);
  const store = fed(raw, { window: 8000 });
  const held = store.checkpointBefore(1200);
  const { fetch, asked } = server(raw, held.byte);
  const refetcher = new Refetcher(store, 's/x/raw', { fetch });
  // The lines wanted are held, the context before them is not.
  await refetcher.fetchLines(held.line, held.line + 50);
  assert.equal(asked.length, 2, asked.join(' '));
  assert.equal(store.missingIn(held.line, held.line + 50), -1);
  assert.equal(store.goneSpan(held.line), null);
  // Lines before what the server holds.
  await refetcher.fetchLines(100, 150);
  const gone = store.goneSpan(120);
  assert.ok(gone && gone[0] <= 100 && gone[1] >= 150 && gone[2] > 0, JSON.stringify(gone));
  assert.equal(store.missingIn(100, 150), -1, 'nothing there is asked for again');
});

test('a server that serves no ranges gives a gap; a failed request is tried again later', async () => {
  const raw = output(3000);
  const ignoring = fed(raw, { window: 8000 });
  const whole = server(raw, 0, 'ignore');
  const asking = new Refetcher(ignoring, 's/x/raw', { fetch: whole.fetch });
  await asking.fetchLines(500, 520);
  assert.deepEqual(ignoring.gone, [[0, ignoring.dropFrom, 0]], 'every dropped line');
  asking.want(10, 20);
  assert.equal(whole.asked.length, 1, 'and the server is not asked again');

  const store = fed(raw, { window: 8000 });
  let now = 0;
  let restored = 0;
  const failing = server(raw, 0, 'fail');
  const timers = [];
  const refetcher = new Refetcher(store, 's/x/raw', {
    fetch: failing.fetch, now: () => now, restored: () => restored++, later: (fn, ms) => timers.push([fn, ms]),
  });
  refetcher.want(1000, 1020);
  while (refetcher.running) await new Promise((resolve) => setTimeout(resolve, 1));
  assert.equal(store.goneSpan(1010), null, 'a failure is no gap');
  assert.equal(store.missingIn(1000, 1020), 1000);
  assert.equal(restored, 0);
  refetcher.want(1000, 1020);
  assert.equal(failing.asked.length, 1, 'not asked again at once');
  // A while later the page is told to ask again, and is answered.
  assert.equal(timers.length, 1);
  now = timers[0][1];
  timers[0][0]();
  assert.equal(restored, 1);
  refetcher.fetch = server(raw).fetch;
  refetcher.want(1000, 1020);
  while (refetcher.running) await new Promise((resolve) => setTimeout(resolve, 1));
  assert.equal(store.missingIn(1000, 1020), -1);
});

test('what is wanted while a fetch runs is fetched after it, the last asked for', async () => {
  const raw = output(3000);
  const store = fed(raw, { window: 8000 });
  const { fetch, asked } = server(raw);
  let restored = 0;
  const refetcher = new Refetcher(store, 's/x/raw', { fetch, restored: () => restored++ });
  refetcher.want(100, 120);
  refetcher.want(1200, 1220);
  refetcher.want(1900, 1920);
  refetcher.want(store.dropFrom + 10, store.dropFrom + 20);   // held: nothing to fetch
  while (refetcher.running) await new Promise((resolve) => setTimeout(resolve, 1));
  assert.equal(asked.length, 2, asked.join(' '));
  assert.equal(restored, 2);
  assert.equal(store.missingIn(100, 120), -1);
  assert.equal(store.missingIn(1900, 1920), -1);
  assert.equal(store.missingIn(1200, 1220), 1200, 'a range passed over is asked for again when shown');
});
