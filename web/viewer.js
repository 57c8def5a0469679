// The viewer page of one stream: follows the stream's event feed and shows its output as
// page text, with ANSI colours, carriage returns collapsed and numbered lines.

import { AnsiUp } from './ansi_up.js';

const MAX_LINES_PER_FRAME = 4000;
// Lines are grouped in blocks: appending to the last block lays out that block only, and
// blocks out of sight are skipped by the browser (content-visibility), so the page stays
// quick however long the log grows.
const LINES_PER_BLOCK = 500;

const page = document.body;
const streamId = page.dataset.id;
const createdAt = Number(page.dataset.created);
const logElement = document.getElementById('log');
const stateElement = document.getElementById('state');
const elapsedElement = document.getElementById('elapsed');
const followButton = document.getElementById('follow');

// Colour state carries over from line to line, as in a terminal.
const ansi = new AnsiUp();
const decoder = new TextDecoder('utf-8');

let offset = 0;          // stream bytes shown so far; the feed's event ids are offsets
let pending = '';        // decoded text not yet on the page
let frameRequested = false;
let tailRaw = '';        // the unfinished last line, as received
let tailElement = null;  // its element, once shown
let lineCount = 0;       // finished lines on the page
let block = null;        // the block that new lines go to
let blockSize = 0;
let following = true;
let endedAt = null;
let jumpTarget = /^#L\d+$/.test(location.hash) ? location.hash.slice(1) : null;

// ---- text -------------------------------------------------------------------------

// What a line shows: a carriage return starts it over, keeping earlier colour changes;
// control characters other than tab and escape are dropped.
function collapse(raw) {
  let text = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
  const at = text.lastIndexOf('\r');
  if (at >= 0) {
    const colours = text.slice(0, at).match(/\x1b\[[0-9;:]*m/g) || [];
    text = colours.join('') + text.slice(at + 1);
  }
  return text.replace(/[\x00-\x08\x0b-\x1a\x1c-\x1f\x7f]/g, '');
}

// The unfinished line kept short: only what it will show, and a trailing carriage return.
function compactTail(raw) {
  if (raw.lastIndexOf('\r') <= 0) return raw;
  return collapse(raw) + (raw.endsWith('\r') ? '\r' : '');
}

// Renders a line's text with a copy of the colour state, leaving the shared state as it was.
function renderTail(text) {
  const copy = new AnsiUp();
  for (const field of ['bold', 'faint', 'italic', 'underline', 'fg', 'bg']) copy[field] = ansi[field];
  return copy.ansi_to_html(text);
}

// Appends `element` (a line or a notice) to the last block, starting a new one when full.
function place(element) {
  if (!block || blockSize >= LINES_PER_BLOCK) {
    block = document.createElement('div');
    block.className = 'block';
    logElement.append(block);
    blockSize = 0;
  }
  block.append(element);
  blockSize++;
}

function makeLine(number) {
  const line = document.createElement('div');
  line.className = 'line';
  line.id = `L${number}`;
  const link = document.createElement('a');
  link.className = 'num';
  link.href = `#L${number}`;
  link.dataset.n = String(number);
  const text = document.createElement('span');
  text.className = 'text';
  line.append(link, text);
  return line;
}

// ---- appending, once per animation frame --------------------------------------------

function schedule() {
  if (frameRequested) return;
  frameRequested = true;
  requestAnimationFrame(flush);
}

function flush() {
  frameRequested = false;
  if (!pending) return;
  const wasFollowing = following;
  // Take at most MAX_LINES_PER_FRAME lines now; the rest waits for the next frame.
  let cut = -1;
  for (let i = 0; i < MAX_LINES_PER_FRAME; i++) {
    const next = pending.indexOf('\n', cut + 1);
    if (next < 0) {
      cut = pending.length - 1;
      break;
    }
    cut = next;
  }
  const chunk = pending.slice(0, cut + 1);
  pending = pending.slice(cut + 1);

  const pieces = chunk.split('\n');
  for (let i = 0; i < pieces.length - 1; i++) {
    const raw = tailRaw + pieces[i];
    tailRaw = '';
    const html = ansi.ansi_to_html(collapse(raw));
    lineCount++;
    const line = tailElement || makeLine(lineCount);
    line.lastChild.innerHTML = html;
    line.classList.remove('tail');
    if (!tailElement) place(line);
    tailElement = null;
  }
  tailRaw = compactTail(tailRaw + pieces[pieces.length - 1]);
  showTail();
  logElement.dataset.lines = String(lineCount + (tailElement ? 1 : 0));
  if (pending) schedule();
  afterAppend(wasFollowing);
}

function showTail() {
  const text = collapse(tailRaw);
  if (!text && !tailElement) return;
  if (!tailElement) {
    tailElement = makeLine(lineCount + 1);
    tailElement.classList.add('tail');
    place(tailElement);
  }
  tailElement.lastChild.innerHTML = renderTail(text);
}

function afterAppend(wasFollowing) {
  if (jumpTarget) {
    const target = document.getElementById(jumpTarget);
    if (target) {
      jumpTarget = null;
      setFollowing(false);
      target.scrollIntoView({ block: 'center' });
    }
  } else if (wasFollowing) {
    window.scrollTo(0, document.documentElement.scrollHeight);
  }
}

// A notice between lines: what came before it is shown first, and an unfinished line
// is closed.
function addNotice(text) {
  if (tailRaw) pending += '\n';
  while (pending) flush();
  const notice = document.createElement('div');
  notice.className = 'notice';
  notice.textContent = text;
  place(notice);
}

// ---- following the tail ----------------------------------------------------------------

function atBottom() {
  return window.innerHeight + window.scrollY >= document.documentElement.scrollHeight - 8;
}

function setFollowing(on) {
  following = on;
  followButton.hidden = on;
}

window.addEventListener('scroll', () => {
  if (atBottom() !== following) setFollowing(atBottom());
}, { passive: true });

followButton.addEventListener('click', () => {
  setFollowing(true);
  window.scrollTo(0, document.documentElement.scrollHeight);
});

window.addEventListener('hashchange', () => {
  jumpTarget = /^#L\d+$/.test(location.hash) ? location.hash.slice(1) : null;
  afterAppend(false);
});

// ---- header --------------------------------------------------------------------------

function setState(name, text) {
  stateElement.className = name;
  stateElement.textContent = text;
}

function formatElapsed(ms) {
  const total = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

function tick() {
  elapsedElement.textContent = formatElapsed((endedAt ?? Date.now()) - createdAt);
}
tick();
const clock = setInterval(tick, 1000);

// ---- the event feed ------------------------------------------------------------------

function decodeBase64(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const feed = new EventSource(`${encodeURIComponent(streamId)}/events`);

feed.addEventListener('open', () => {
  if (endedAt === null) setState('live', 'live');
});

// A data event: the stream's bytes that end at offset `id`. After a reconnect the server
// resumes from the last id seen, and anything already shown is skipped all the same.
feed.addEventListener('message', (event) => {
  const end = Number(event.lastEventId);
  let bytes = decodeBase64(JSON.parse(event.data).b);
  if (!(end > offset)) return;
  const start = end - bytes.length;
  if (start < offset) bytes = bytes.subarray(offset - start);
  offset = end;
  pending += decoder.decode(bytes, { stream: true });
  schedule();
});

// Output older than the history the server keeps is gone: say so where it was.
feed.addEventListener('gap', (event) => {
  const gap = JSON.parse(event.data);
  if (gap.to <= offset) return;
  const missing = gap.to - Math.max(gap.from, offset);
  offset = gap.to;
  addNotice(`… ${missing} bytes of earlier output are no longer kept …`);
});

feed.addEventListener('end', (event) => {
  const end = JSON.parse(event.data);
  feed.close();
  pending += decoder.decode();
  schedule();
  endedAt = end.at;
  clearInterval(clock);
  tick();
  if (end.reason === 'eof') {
    setState(end.exit ? 'ended failed' : 'ended', end.exit === null ? 'ended' : `exit ${end.exit}`);
  } else {
    setState('interrupted', end.reason === 'interrupted' ? 'interrupted' : `interrupted (${end.reason})`);
  }
});

feed.addEventListener('error', () => {
  if (endedAt !== null) return;
  if (feed.readyState === EventSource.CLOSED) {
    setState('interrupted', 'unavailable');
  } else {
    setState('connecting', 'reconnecting');
  }
});
