// The stream's event feed, followed until the stream ends.
//
// Read with fetch rather than EventSource, so that an HTTP status is seen: a stream that
// is gone (404, 410) is unavailable; any other failure is retried with back-off from the
// last byte received, the server's event ids being byte offsets, so that nothing is lost
// or shown twice.

const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 30_000;
const SILENCE_MS = 45_000;       // the server sends a heartbeat every 15 s
const SLICE_MS = 16;             // event decoding before other tasks get a turn

const decodeBase64 = typeof Uint8Array.fromBase64 === 'function'
  ? (text) => Uint8Array.fromBase64(text)
  : (text) => {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return bytes;
  };

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete yet.
export function unfinishedTail(bytes) {
  for (let k = 1; k <= Math.min(3, bytes.length); k++) {
    const byte = bytes[bytes.length - k];
    if ((byte & 0xc0) === 0x80) continue;        // a continuation byte: look further back
    if (byte < 0xc0 || byte >= 0xf8) return 0;   // ASCII, or no sequence begins here
    const needs = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : 2;
    return k < needs ? k : 0;
  }
  return 0;
}

// The valid pairs of an event's `t` ([byte offset in the event, Unix ms], ascending) for
// its bytes from `skipped` on, offsets counted from there; null when none is valid.
function timesFrom(pairs, skipped = 0) {
  const out = [];
  for (const pair of pairs) {
    if (!Array.isArray(pair) || !Number.isFinite(pair[0]) || !Number.isFinite(pair[1])) continue;
    const at = Math.max(0, pair[0] - skipped);
    if (out.length > 0 && at < out[out.length - 1][0]) continue;
    // A pair for a skipped byte matters only if it is the last one before what is kept.
    if (out.length > 0 && out[out.length - 1][0] === at) out.pop();
    out.push([at, pair[1]]);
  }
  return out.length > 0 ? out : null;
}

// The times of `carried` bytes (their first one's time `time`) joined before bytes whose
// times are `times`.
function carriedTimes(times, carried, time) {
  const moved = times ? times.map(([at, ms]) => [at + carried, ms]) : [];
  if (Number.isFinite(time)) moved.unshift([0, time]);
  return moved.length > 0 ? moved : null;
}

// The time of byte `at` by `times` (byte offsets), NaN before the first pair.
function timeAtByte(times, at) {
  let time = NaN;
  for (const [from, ms] of times) {
    if (from > at) break;
    time = ms;
  }
  return time;
}

// `times` by byte offset as positions in `text` (`length` characters), the decoding of
// `bytes[0, shown)`. A pair inside a character applies from the next one: a character's
// time is its first byte's.
function textTimes(times, bytes, shown, length) {
  const out = [];
  const plain = length === shown;   // one character a byte
  let chars = 0;
  let at = 0;
  for (const [offset, ms] of times) {
    if (offset >= shown) break;
    if (plain) {
      chars = offset;
    } else {
      for (; at < offset; at++) {
        const byte = bytes[at];
        if ((byte & 0xc0) !== 0x80) chars += byte >= 0xf0 ? 2 : 1;   // past U+FFFF: two
      }
    }
    if (out.length > 0 && out[out.length - 1][0] === chars) out.pop();
    out.push([chars, ms]);
  }
  return out.length > 0 ? out : null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

/// Follows the feed at `url`. `on` hears of it:
///   text(text, end, times) the stream's next text, which ends at byte offset `end`;
///                         `times` says when it reached the server: [position in `text`,
///                         Unix ms] pairs, ascending, each character having the time of
///                         the last pair at or before it (none before the first pair), or
///                         null when the server sent no times
///   gap(missing, to)      `missing` bytes before what follows (from offset `to`) are no
///                         longer kept
///   end({exit, reason, at})  the stream ended; nothing follows
///   gone()                the stream does not exist (any more)
///   state(kind)           'live' once connected, 'reconnecting' while retrying
/// `options`: fetch, yieldTask (lets other tasks run during a large read), silenceMs,
/// retryFirstMs, retryMaxMs.
export class Feed {
  constructor(url, on, options = {}) {
    this.url = url;
    this.on = on;
    this.fetch = options.fetch ?? ((...args) => fetch(...args));
    this.yieldTask = options.yieldTask ?? nextTask;
    this.silenceMs = options.silenceMs ?? SILENCE_MS;
    this.retryFirstMs = options.retryFirstMs ?? RETRY_FIRST_MS;
    this.retryMaxMs = options.retryMaxMs ?? RETRY_MAX_MS;
    this.decoder = new TextDecoder('utf-8');
    this.offset = 0;          // stream bytes received so far
    this.carry = null;        // the start of a UTF-8 sequence whose end is still to come
    this.carryTime = NaN;     // when the carry's first byte reached the server
    this.finished = false;
  }

  // Follows the feed until the stream ends or is gone.
  async follow() {
    let delay = this.retryFirstMs;
    while (!this.finished) {
      const controller = new AbortController();
      let received = false;
      try {
        const headers = this.offset > 0 ? { 'Last-Event-ID': String(this.offset) } : {};
        const response = await this.fetch(this.url, { headers, cache: 'no-store', signal: controller.signal });
        if (response.status === 404 || response.status === 410) {
          this.finish();
          this.on.gone();
          return;
        }
        const type = response.headers.get('Content-Type') || '';
        if (!response.ok || !response.body || !type.startsWith('text/event-stream')) {
          if (response.body) response.body.cancel().catch(() => {});
          throw new Error(`HTTP ${response.status}`);
        }
        this.on.state('live');
        await this.read(response.body, controller, () => {
          received = true;
        });
      } catch {
        // retried below
      }
      if (this.finished) return;
      if (received) delay = this.retryFirstMs;
      this.on.state('reconnecting');
      await sleep(delay);
      delay = Math.min(delay * 2, this.retryMaxMs);
    }
  }

  finish() {
    this.finished = true;
    this.flush();
  }

  // Text of the bytes held back, as it is.
  flush() {
    const rest = this.decoder.decode(this.carry ?? undefined);
    const times = Number.isFinite(this.carryTime) ? [[0, this.carryTime]] : null;
    this.carry = null;
    this.carryTime = NaN;
    if (rest) this.on.text(rest, this.offset, times);
  }

  // A data event: the stream's bytes that end at offset `id`, and when they reached the
  // server. Anything already received (after a reconnect) is skipped.
  data(id, data) {
    const end = Number(id);
    const event = JSON.parse(data);
    let bytes = decodeBase64(event.b);
    if (!(end > this.offset)) return;
    const start = end - bytes.length;
    const skipped = Math.max(0, this.offset - start);
    if (skipped > 0) bytes = bytes.subarray(skipped);
    let times = Array.isArray(event.t) ? timesFrom(event.t, skipped) : null;
    this.offset = end;
    // A sequence cut by the event's end is held back here rather than in the decoder,
    // so that where the text ends in the stream is known.
    if (this.carry) {
      const joined = new Uint8Array(this.carry.length + bytes.length);
      joined.set(this.carry);
      joined.set(bytes, this.carry.length);
      times = carriedTimes(times, this.carry.length, this.carryTime);
      bytes = joined;
    }
    const held = unfinishedTail(bytes);
    const shown = bytes.length - held;
    this.carry = held > 0 ? bytes.slice(shown) : null;
    this.carryTime = times ? timeAtByte(times, shown) : NaN;
    const text = this.decoder.decode(held > 0 ? bytes.subarray(0, shown) : bytes, { stream: true });
    if (text) this.on.text(text, end - held, times && textTimes(times, bytes, shown, text.length));
  }

  // Output older than the history the server keeps is gone.
  gap(data) {
    const gap = JSON.parse(data);
    if (gap.to <= this.offset) return;
    const missing = gap.to - Math.max(gap.from, this.offset);
    this.flush();
    this.offset = gap.to;
    this.on.gap(missing, gap.to);
  }

  end(data) {
    this.finish();
    this.on.end(JSON.parse(data));
  }

  // Reads one response's events until it ends; `onData` learns of each data event.
  async read(body, controller, onData) {
    const reader = body.getReader();
    const text = new TextDecoder('utf-8');
    let buffer = '';
    const pieces = [];   // reads since the last line break, joined once one comes
    let type = '';
    let data = '';
    let id = null;
    let watchdog = setTimeout(() => controller.abort(), this.silenceMs);
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        clearTimeout(watchdog);
        watchdog = setTimeout(() => controller.abort(), this.silenceMs);
        // A large event comes in many reads: its text is joined once, not on each of them.
        const piece = text.decode(value, { stream: true });
        pieces.push(piece);
        if (!piece.includes('\n')) continue;
        buffer += pieces.join('');
        pieces.length = 0;
        let pos = 0;
        let slice = performance.now();
        for (;;) {
          // A large read holds many events: let frames and input in between.
          if (performance.now() - slice > SLICE_MS) {
            buffer = buffer.slice(pos);
            pos = 0;
            await this.yieldTask();
            slice = performance.now();
          }
          const newline = buffer.indexOf('\n', pos);
          if (newline < 0) break;
          let line = buffer.slice(pos, newline);
          pos = newline + 1;
          if (line.endsWith('\r')) line = line.slice(0, -1);
          if (line === '') {
            if (data !== '' || type !== '') {
              if (type === '' || type === 'message') {
                this.data(id, data);
                onData();
              } else if (type === 'gap') {
                this.gap(data);
              } else if (type === 'end') {
                this.end(data);
                return;
              }
            }
            type = '';
            data = '';
            continue;
          }
          if (line.startsWith(':')) continue;
          const colon = line.indexOf(':');
          const field = colon < 0 ? line : line.slice(0, colon);
          let value = colon < 0 ? '' : line.slice(colon + 1);
          if (value.startsWith(' ')) value = value.slice(1);
          if (field === 'data') data = data === '' ? value : `${data}\n${value}`;
          else if (field === 'event') type = value;
          else if (field === 'id') id = value;
        }
        buffer = buffer.slice(pos);
      }
    } finally {
      clearTimeout(watchdog);
      reader.cancel().catch(() => {});
    }
  }
}
