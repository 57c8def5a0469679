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

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

/// Follows the feed at `url`. `on` hears of it:
///   text(text, end)       the stream's next text, which ends at byte offset `end`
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
    this.carry = null;
    if (rest) this.on.text(rest, this.offset);
  }

  // A data event: the stream's bytes that end at offset `id`. Anything already received
  // (after a reconnect) is skipped.
  data(id, data) {
    const end = Number(id);
    let bytes = decodeBase64(JSON.parse(data).b);
    if (!(end > this.offset)) return;
    const start = end - bytes.length;
    if (start < this.offset) bytes = bytes.subarray(this.offset - start);
    this.offset = end;
    // A sequence cut by the event's end is held back here rather than in the decoder,
    // so that where the text ends in the stream is known.
    if (this.carry) {
      const joined = new Uint8Array(this.carry.length + bytes.length);
      joined.set(this.carry);
      joined.set(bytes, this.carry.length);
      bytes = joined;
    }
    const held = unfinishedTail(bytes);
    this.carry = held > 0 ? bytes.slice(bytes.length - held) : null;
    const text = this.decoder.decode(held > 0 ? bytes.subarray(0, bytes.length - held) : bytes, { stream: true });
    if (text) this.on.text(text, end - held);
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
