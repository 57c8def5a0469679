// The event feed: events cut anywhere, a reconnect from the last byte, gaps, the end, and
// a stream that is gone. The server is a fake fetch that answers from a script.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Feed } from './feed.js';

const encoder = new TextEncoder();
// A data event of the stream's bytes [from, to).
const event = (stream, from, to) =>
  `id: ${to}\ndata: ${JSON.stringify({ b: Buffer.from(stream).subarray(from, to).toString('base64') })}\n\n`;

// An answer whose body is `parts`, read one by one, then ends (or stays open: `hang`); as
// with fetch, aborting the request fails the body.
function answer(status, parts = [], { type = 'text/event-stream', hang = false } = {}) {
  let at = 0;
  const body = new ReadableStream({
    start(controller) {
      answer.signal?.addEventListener('abort', () => controller.error(new Error('aborted')));
    },
    pull(controller) {
      if (at < parts.length) controller.enqueue(encoder.encode(parts[at++]));
      else if (!hang) controller.close();
    },
  });
  return { status, ok: status >= 200 && status < 300, headers: new Headers({ 'Content-Type': type }), body };
}

// Follows a feed whose fetches are answered by `answers` in turn; what it heard, and the
// Last-Event-ID of each request.
async function follow(answers, options = {}) {
  const heard = { text: '', gaps: [], end: null, gone: false, states: [], asked: [] };
  const fetch = async (url, init) => {
    heard.asked.push(init.headers['Last-Event-ID'] ?? null);
    const next = answers.shift();
    if (!next) throw new Error('no more answers');
    answer.signal = init.signal;
    return next(init.headers['Last-Event-ID'] ?? null);
  };
  const feed = new Feed('s/x/events', {
    text: (text) => { heard.text += text; },
    gap: (missing) => heard.gaps.push([heard.text.length, missing]),
    end: (end) => { heard.end = end; },
    gone: () => { heard.gone = true; },
    state: (kind) => heard.states.push(kind),
  }, { fetch, retryFirstMs: 1, retryMaxMs: 4, ...options });
  await feed.follow();
  return heard;
}

test('events cut anywhere, comments and CRLF', async () => {
  const output = 'héllo wörld\n';
  const stream = `: hello\r\n\r\n${event(output, 0, 7)}${event(output, 7, 14).replace(/\n/g, '\r\n')}` +
      'event: end\ndata: {"exit":0,"reason":"eof","at":5}\n\n';
  const pieces = [];
  for (let i = 0; i < stream.length; i += 3) pieces.push(stream.slice(i, i + 3));
  const heard = await follow([() => answer(200, pieces)]);
  assert.equal(heard.text, 'héllo wörld\n');
  assert.deepEqual(heard.end, { exit: 0, reason: 'eof', at: 5 });
  assert.deepEqual(heard.states, ['live']);
});

test('a broken feed is followed again from the last byte, and nothing comes twice', async () => {
  const output = 'one\ntwo\nthree\n';
  const heard = await follow([
    () => answer(200, [event(output, 0, 4), event(output, 4, 8)]),
    () => answer(502, ['Bad Gateway'], { type: 'text/plain' }),
    // A piece that starts before the offset asked for: what came already is skipped.
    () => answer(200, [event(output, 6, 11), event(output, 11, 14), 'event: end\ndata: {"exit":3,"reason":"eof"}\n\n']),
  ]);
  assert.deepEqual(heard.asked, [null, '8', '8']);
  assert.equal(heard.text, 'one\ntwo\nthree\n');
  assert.deepEqual(heard.states, ['live', 'reconnecting', 'reconnecting', 'live']);
  assert.equal(heard.end.exit, 3);
});

test('a gap says how much is missing, where it was', async () => {
  const output = `old\n${'x'.repeat(96)}new\n`;
  const heard = await follow([() => answer(200, [
    event(output, 0, 4), 'event: gap\ndata: {"from":4,"to":100}\n\n', event(output, 100, 104),
    'event: end\ndata: {"exit":0,"reason":"eof"}\n\n'])]);
  assert.equal(heard.text, 'old\nnew\n');
  assert.deepEqual(heard.gaps, [[4, 96]]);
});

test('a stream that is gone stops the feed', async () => {
  for (const status of [404, 410]) {
    const heard = await follow([() => answer(status, ['gone'], { type: 'text/plain' })]);
    assert.equal(heard.gone, true, String(status));
    assert.equal(heard.asked.length, 1);
  }
});

test('a feed silent past its time is given up and followed again', async () => {
  // The second answer goes on from wherever the first one was given up.
  const end = 'event: end\ndata: {"exit":0,"reason":"eof"}\n\n';
  const heard = await follow([
    () => answer(200, [event('a\n', 0, 2)], { hang: true }),
    (asked) => answer(200, asked === '2' ? [end] : [event('a\n', 0, 2), end]),
  ], { silenceMs: 50 });
  assert.equal(heard.asked.length, 2);
  assert.deepEqual(heard.states, ['live', 'reconnecting', 'live']);
  assert.equal(heard.text, 'a\n');
});

test('a character cut between events is decoded whole', async () => {
  const bytes = Buffer.from('日本\n');
  const part = (from, to, end) => `id: ${end}\ndata: ${JSON.stringify({ b: bytes.subarray(from, to).toString('base64') })}\n\n`;
  const heard = await follow([() => answer(200, [part(0, 2, 2), part(2, 4, 4), part(4, 7, 7),
                                                 'event: end\ndata: {"exit":0,"reason":"eof"}\n\n'])]);
  assert.equal(heard.text, '日本\n');
});

// The text of each event comes with the byte offset it ends at: a UTF-8 sequence cut by an
// event's end is held back until its rest comes, and a gap flushes what is held.
test('text ends at a known byte, whatever the events cut', () => {
  const heard = [];
  const feed = new Feed('s/x/events', {
    text: (text, end) => heard.push([text, end]),
    gap: (missing, to) => heard.push(['gap', missing, to]),
  });
  const bytes = Buffer.from('a€b😀\n');   // € is 3 bytes, 😀 4
  const data = (from, to) => JSON.stringify({ b: bytes.subarray(from, to).toString('base64') });
  for (const [from, to] of [[0, 2], [2, 3], [3, 5], [5, 7], [7, 10]]) feed.data(String(to), data(from, to));
  feed.gap(JSON.stringify({ from: 10, to: 20 }));
  assert.deepEqual(heard, [['a', 1], ['€b', 5], ['😀\n', 10], ['gap', 10, 20]]);
  assert.equal(heard.filter((h) => h[0] !== 'gap').map((h) => h[0]).join(''), 'a€b😀\n');
});

// When each character of the text reached the server, by the feed's pairs; NaN where it
// said nothing.
function charTimes(heard) {
  const out = [];
  for (const [text, times] of heard) {
    for (let i = 0; i < text.length; i++) {
      let time = NaN;
      for (const [at, ms] of times ?? []) if (at <= i) time = ms;
      out.push(time);
    }
  }
  return out;
}

// Each event's `t` gives [byte offset in the event, Unix ms] pairs; the text's times are
// its characters' positions, each character having the time of its first byte.
test('the times of each character, whatever the events cut', () => {
  const cases = [
    // [name, output, events as [from, to, t], bytes received before, text, times]
    ['two lines, two times', 'ab\ncd\n', [[0, 6, [[0, 100], [3, 200]]]], 0,
      'ab\ncd\n', [100, 100, 100, 200, 200, 200]],
    ['a line over two events keeps both times', 'ab\ncd\n', [[0, 4, [[0, 100]]], [4, 6, [[0, 200]]]], 0,
      'ab\ncd\n', [100, 100, 100, 100, 200, 200]],
    ['wider characters', 'é\nx😀y\n', [[0, 10, [[0, 100], [3, 200], [4, 300], [8, 400]]]], 0,
      'é\nx😀y\n', [100, 100, 200, 300, 300, 400, 400]],
    ['a pair inside a character applies from the next one', 'é\n', [[0, 3, [[0, 100], [1, 200]]]], 0,
      'é\n', [100, 200]],
    ['a character cut between events has its first byte\'s time', '€x', [[0, 2, [[0, 100]]], [2, 4, [[0, 200]]]], 0,
      '€x', [100, 200]],
    ['a reconnect skips what came, and keeps the time in force', 'ab\ncd\n', [[0, 6, [[0, 100], [3, 200], [5, 300]]]], 4,
      'd\n', [200, 300]],
    ['no times', 'ab\n', [[0, 3, undefined]], 0, 'ab\n', [NaN, NaN, NaN]],
    ['times, then none, then times', 'a\nb\nc\n', [[0, 2, [[0, 100]]], [2, 4, undefined], [4, 6, [[0, 300]]]], 0,
      'a\nb\nc\n', [100, 100, NaN, NaN, 300, 300]],
    ['pairs that are not pairs are left out', 'ab', [[0, 2, [[0, 100], 'x', [1, null]]]], 0, 'ab', [100, 100]],
  ];
  for (const [name, output, events, before, text, times] of cases) {
    const heard = [];
    const feed = new Feed('s/x/events', { text: (part, end, pairs) => heard.push([part, pairs]) });
    feed.offset = before;
    const bytes = Buffer.from(output);
    for (const [from, to, t] of events) {
      feed.data(String(to), JSON.stringify({ b: bytes.subarray(from, to).toString('base64'), t }));
    }
    assert.equal(heard.map(([part]) => part).join(''), text, name);
    assert.deepEqual(charTimes(heard), times, name);
  }
});
