// Lines whose text the store dropped, fetched again from the server's copy of the stream
// (GET raw with a Range of bytes) and replayed through a terminal screen of their own, as
// they were live: from a checkpoint some rows before them, so that cursor movement
// reaching up lands where it did, to a checkpoint some rows after them, so that later
// edits of their lines are in. The server answers 416 for bytes it no longer keeps: those
// lines then show as a gap, as the output the page was never sent does.

import { WINDOW_ROWS } from './screen.js';
import { LineStore } from './store.js';

const CONTEXT_LINES = WINDOW_ROWS;   // replayed around the lines wanted
const RETRY_MS = 2000;

/// What to fetch for the dropped lines [from, to) of `store`: the byte range
/// [fromByte, toByte) that holds the lines [fromLine, toLine), a checkpoint each, with
/// `context` lines around the wanted ones where the checkpoints allow; null when no
/// checkpoint starts or ends it.
export function planFetch(store, from, to, context = CONTEXT_LINES) {
  const start = store.checkpointBefore(from - context) ?? store.checkpointBefore(from);
  const end = store.checkpointAfter(to + context) ?? store.checkpointAfter(to);
  if (!start || !end || end.byte <= start.byte) return null;
  return { from, to, fromLine: start.line, toLine: end.line, fromByte: start.byte, toByte: end.byte };
}

/// The lines of `text` (the stream's bytes from a checkpoint, decoded), as the terminal
/// screen leaves them, starting in colour state `state`.
export function replay(text, state, screen = {}) {
  const store = new LineStore({ screen, window: Infinity });
  store.last = state;
  store.screen.pen = state;
  store.append(text);
  store.index();
  return store.lines;
}

// "bytes FROM-TO/TOTAL" as [FROM, TO], or null.
function contentRange(header) {
  const match = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec((header || '').trim());
  return match ? [Number(match[1]), Number(match[2])] : null;
}

/// Fetches dropped lines of `store` from `url` (the stream's raw bytes) when they are
/// wanted, one range at a time. `options`: fetch, restored() (told once lines are back or
/// known gone, and a while after a failed request, for the lines to be asked for again),
/// now, later(fn, ms).
export class Refetcher {
  constructor(store, url, options = {}) {
    this.store = store;
    this.url = url;
    this.fetch = options.fetch ?? ((...args) => fetch(...args));
    this.restored = options.restored ?? (() => {});
    this.now = options.now ?? (() => Date.now());
    this.later = options.later ?? ((fn, ms) => setTimeout(fn, ms));
    this.wanted = null;     // [from, to], the lines asked for last
    this.running = false;
    this.retryAt = 0;       // after a failure, nothing is fetched before this time
    this.ranges = true;     // false once the server answered a range with every byte
  }

  // The lines [from, to) are to be shown or searched: the first of them that is dropped
  // and a screenful or so after it are fetched, unless a fetch is already running (the
  // last lines asked for are fetched after it).
  want(from, to) {
    to = Math.min(to, this.store.dropFrom);
    const first = this.store.missingIn(from, to);
    if (first < 0) return;
    if (!this.ranges) {
      this.store.markGone(0, this.store.dropFrom, 0);
      this.restored();
      return;
    }
    this.wanted = [first, to];
    if (!this.running && this.now() >= this.retryAt) this.run();
  }

  async run() {
    this.running = true;
    try {
      while (this.wanted && this.now() >= this.retryAt) {
        const [from, to] = this.wanted;
        this.wanted = null;
        if (this.store.missingIn(from, to) < 0) continue;
        await this.fetchLines(from, to);
        if (this.now() >= this.retryAt) this.restored();
      }
    } finally {
      this.running = false;
    }
  }

  // Fetches the dropped lines [from, to); with `context` lines around them while that
  // range is held by the server, else from the nearest checkpoint.
  async fetchLines(from, to, context = CONTEXT_LINES) {
    const plan = planFetch(this.store, from, to, context);
    if (!plan) {
      this.store.markGone(from, to, 0);
      return;
    }
    let response;
    try {
      response = await this.fetch(this.url, {
        headers: { Range: `bytes=${plan.fromByte}-${plan.toByte - 1}` },
        cache: 'no-store',
      });
    } catch {
      this.failed(from, to);
      return;
    }
    if (response.status === 416) {
      response.body?.cancel?.().catch(() => {});
      if (context > 0 && plan.fromLine < from) {
        await this.fetchLines(from, to, 0);
        return;
      }
      this.store.markGone(plan.fromLine, plan.toLine, plan.toByte - plan.fromByte);
      return;
    }
    const range = contentRange(response.headers.get('Content-Range'));
    if (response.status === 200) {
      // A server that serves no ranges cannot give any dropped line back: it is not asked
      // again.
      response.body?.cancel?.().catch(() => {});
      this.ranges = false;
      this.store.markGone(0, this.store.dropFrom, 0);
      return;
    }
    if (response.status !== 206 || !range || range[0] !== plan.fromByte || range[1] !== plan.toByte - 1) {
      response.body?.cancel?.().catch(() => {});
      if (response.status >= 500) this.failed(from, to);
      else this.store.markGone(plan.fromLine, plan.toLine, plan.toByte - plan.fromByte);
      return;
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    const text = new TextDecoder('utf-8').decode(bytes);
    const state = this.store.startState(plan.fromLine);
    const lines = replay(text, state, this.store.screenOptions);
    // The replay's first lines (its context) may differ from what was live, and its last
    // ones miss the edits of the bytes after it: the lines between are taken.
    const first = Math.max(from, plan.fromLine);
    const last = Math.min(plan.fromLine + lines.length, Math.max(to, plan.toLine - context));
    this.store.restore(first, lines.slice(first - plan.fromLine, last - plan.fromLine));
  }

  // The request failed: the lines are asked for again after a while.
  failed(from, to) {
    this.retryAt = this.now() + RETRY_MS;
    this.wanted ??= [from, to];
    this.later(() => this.restored(), RETRY_MS);
  }
}
