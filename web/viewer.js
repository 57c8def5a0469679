// The viewer page of one stream: follows the stream's event feed and shows its output as
// numbered lines with ANSI colours, as a terminal's screen would have drawn them, in
// sections that fold. This file is the page's wiring: colours and themes, rendering the
// rows near the screen, search and selection, the header. The rest are modules:
//   ansi.js (colour states and runs)   screen.js (the terminal screen)   links.js (addresses)
//   store.js (the lines and their index)   sections.js (folding)   search.js (finding)
//   list.js (the rows of the virtual list)   feed.js (the event feed and reconnects)
//   problems.js (error and warning lines, and their marks in the gutter)
//   notify.js (a notification when the stream ends in a hidden tab)
//   refetch.js (lines the store dropped, fetched again from the server)
//   times.js (when lines arrived, shown in a gutter, and how long sections took)
//
// The log is kept in memory as an index of lines, the text of the newest 256 Mi characters
// of it (older text is fetched again when it is shown or searched); only the lines on
// screen, and a margin around them, are in the page. Appending, searching and laying out cost the same at a
// million lines as at a hundred: new text is indexed within a time budget per frame,
// searches run in slices between frames, and the page holds a bounded number of nodes.
// No line costs more than its length: a line shows in at most a few thousand runs of
// colour, and one longer than SLICE_CHARS is in the page a slice at a time.

import {
  BOLD, FAINT, INVERSE, ITALIC, SGR_ANY, STRIKE, UNDERLINE, runsOf, widthOf,
} from './ansi.js';
import { clampChroma, converter, formatHex, wcagContrast } from './culori.js';
import { BIDI_CONTROLS, escapeBidi, linksIn, splitBidi } from './links.js';
import { Feed } from './feed.js';
import { EndNotice } from './notify.js';
import { ERROR, WARNING } from './problems.js';
import { RowIndex } from './list.js';
import { Refetcher } from './refetch.js';
import { Search } from './search.js';
import { DEFAULT_WINDOW, LineStore } from './store.js';
import { TIME_CHARS, TIME_MODES, formatDuration, formatTime, nextTimeMode } from './times.js';

// ---- tuning ---------------------------------------------------------------------------

const APPEND_BUDGET_MS = 8;      // indexing of new text per frame
const CATCH_UP_BUDGET_MS = 16;   // the same while a backlog waits (a history being replayed)
const BACKLOG_PIECES = 2;        // pieces of text waiting that make a backlog
const SEARCH_BUDGET_MS = 12;     // searching per slice
const MARGIN_ROWS = 40;          // rows rendered above and below the screen
const FOLLOW_MARGIN_ROWS = 8;    // above it, while following the tail
const MAX_RENDERED_ROWS = 600;   // hard bound on the lines in the page
const MAX_SCROLL_PX = 4_000_000;  // taller logs are scrolled through a ratio: browsers paint badly far out
const SLICE_CHARS = 10_000;      // characters of one line in the page at once
const SHOWN_WIDTH = SLICE_CHARS + 60;  // the widest a line is shown, with its slice buttons
const VIEW_CACHE_LINES = 64;     // long lines whose runs and links are kept between renders
const LONG_TEXT = 2000;          // a line this long has its runs and links kept
const MIN_CONTRAST = 4.5;
const WRAP_KEY = 'ruxo.wrap';
const TIMES_KEY = 'ruxo.times';
const SEARCH_FETCH_LINES = 16384;   // dropped lines fetched again at once for a search
// The text held, in characters; a test lowers it with the page's `window` parameter.
const WINDOW_CHARS = Number(new URLSearchParams(location.search).get('window')) || DEFAULT_WINDOW;

// ---- the page ---------------------------------------------------------------------------

const page = document.body;
const streamId = page.dataset.id;
const createdAt = Number(page.dataset.created);
const baseTitle = document.title;
const header = document.getElementById('bar');
const logElement = document.getElementById('log');
const rowsElement = document.getElementById('rows');
const emptyElement = document.getElementById('empty');
const stateElement = document.getElementById('state');
const elapsedElement = document.getElementById('elapsed');
const followButton = document.getElementById('follow');
const wrapButton = document.getElementById('wrap');
const findOpenButton = document.getElementById('find-open');
const findBar = document.getElementById('find');
const findText = document.getElementById('find-text');
const findCase = document.getElementById('find-case');
const findRegex = document.getElementById('find-regex');
const findFilter = document.getElementById('find-filter');
const findCount = document.getElementById('find-count');
const errorFirstButton = document.getElementById('error-first');
const errorNextButton = document.getElementById('error-next');
const gutter = document.getElementById('gutter');
const notifyButton = document.getElementById('notify');

// ---- colours ----------------------------------------------------------------------------
// The 16 basic colours of each theme are chosen for its background; every colour a run
// ends up with (basic, 256-colour, truecolour, faint, inverse, on its own background) is
// then brought to a contrast of at least 4.5:1 by moving its lightness, keeping its hue.

const PALETTES = {
  dark: ['#7d8590', '#ff7b72', '#56d364', '#e3b341', '#79a6ff', '#d2a8ff', '#39c5cf', '#c9d1d9',
         '#9aa4af', '#ffa198', '#7ee787', '#f2cc60', '#a5c8ff', '#e2c5ff', '#7ce0e8', '#ffffff'],
  light: ['#3d444d', '#c0242c', '#19762f', '#805b00', '#0b57c2', '#8534b8', '#0a6e7c', '#59636e',
          '#59636e', '#a0111f', '#105f27', '#6b4a00', '#0848a3', '#6d2a99', '#075866', '#24292f'],
};

const toOklch = converter('oklch');
const lightQuery = matchMedia('(prefers-color-scheme: light)');
let theme = null;              // { name, fg, bg, mark, palette }
const contrastCache = new Map();
const styleCache = new Map();

function readTheme() {
  const css = getComputedStyle(document.documentElement);
  const name = lightQuery.matches ? 'light' : 'dark';
  theme = {
    name,
    fg: formatHex(css.getPropertyValue('--fg').trim()),
    bg: formatHex(css.getPropertyValue('--bg').trim()),
    mark: formatHex(css.getPropertyValue('--mark').trim()),
    errorMark: css.getPropertyValue('--error-mark').trim(),
    warningMark: css.getPropertyValue('--warning-mark').trim(),
    palette: PALETTES[name],
  };
  styleCache.clear();
  gutterKey = '';
}

function hex2(n) {
  return n.toString(16).padStart(2, '0');
}

// A colour number of the state (0-255, or 256 + 0xRRGGBB) as #rrggbb in the theme.
function colourHex(colour) {
  if (colour < 16) return theme.palette[colour];
  if (colour < 232) {
    const levels = [0, 95, 135, 175, 215, 255];
    const n = colour - 16;
    return `#${hex2(levels[Math.floor(n / 36)])}${hex2(levels[Math.floor(n / 6) % 6])}${hex2(levels[n % 6])}`;
  }
  if (colour < 256) return `#${hex2(8 + (colour - 232) * 10).repeat(3)}`;
  return `#${(colour - 256).toString(16).padStart(6, '0')}`;
}

function mix(a, b, amount) {
  const x = parseInt(a.slice(1), 16);
  const y = parseInt(b.slice(1), 16);
  let out = '#';
  for (const shift of [16, 8, 0]) {
    const p = (x >> shift) & 255;
    const q = (y >> shift) & 255;
    out += hex2(Math.round(p + (q - p) * amount));
  }
  return out;
}

// `fg`, or the colour of the same hue nearest in lightness that reads on `bg` at 4.5:1.
function readable(fg, bg) {
  const key = fg + bg;
  let out = contrastCache.get(key);
  if (out) return out;
  out = fg;
  if (wcagContrast(fg, bg) < MIN_CONTRAST) {
    const base = toOklch(fg);
    const at = (l) => formatHex(clampChroma({ ...base, l }, 'oklch'));
    // The lightness between base.l and `end` where the contrast is just reached; null
    // if even the end does not reach it. A little above 4.5 is aimed at, so that
    // rounding to whole 8-bit channels stays above it.
    const search = (end) => {
      if (wcagContrast(at(end), bg) < MIN_CONTRAST + 0.1) return null;
      let near = base.l;
      let far = end;
      for (let i = 0; i < 20; i++) {
        const mid = (near + far) / 2;
        if (wcagContrast(at(mid), bg) >= MIN_CONTRAST + 0.1) far = mid;
        else near = mid;
      }
      return { l: far, colour: at(far) };
    };
    const up = search(1);
    const down = search(0);
    if (up && down) out = Math.abs(up.l - base.l) <= Math.abs(down.l - base.l) ? up.colour : down.colour;
    else if (up || down) out = (up || down).colour;
    else out = wcagContrast('#ffffff', bg) >= wcagContrast('#000000', bg) ? '#ffffff' : '#000000';
  }
  if (contrastCache.size > 4096) contrastCache.clear();
  contrastCache.set(key, out);
  return out;
}

// The inline style of a run in `state` on a line whose background is `lineBg`.
function styleOf(state, lineBg) {
  const key = state.key + lineBg;
  let css = styleCache.get(key);
  if (css !== undefined) return css;
  let fg = state.fg < 0 ? null : colourHex(state.fg);
  let bg = state.bg < 0 ? null : colourHex(state.bg);
  if (state.flags & INVERSE) [fg, bg] = [bg || lineBg, fg || theme.fg];
  const under = bg || lineBg;
  let colour = fg || theme.fg;
  if (state.flags & FAINT) colour = mix(colour, under, 0.4);
  colour = readable(colour, under);
  css = '';
  if (colour !== theme.fg || fg) css += `color:${colour};`;
  if (bg) css += `background-color:${bg};`;
  if (state.flags & BOLD) css += 'font-weight:bold;';
  if (state.flags & ITALIC) css += 'font-style:italic;';
  const lines = [];
  if (state.flags & UNDERLINE) lines.push('underline');
  if (state.flags & STRIKE) lines.push('line-through');
  if (lines.length) css += `text-decoration-line:${lines.join(' ')};`;
  styleCache.set(key, css);
  return css;
}

// ---- the line index -----------------------------------------------------------------------

const store = new LineStore({
  shownWidth: SHOWN_WIDTH,
  onLine: (index) => {
    if (index >= shownFrom && index <= shownTo) rendered.delete(index);
  },
  window: WINDOW_CHARS,
});
const lines = store.lines;   // every finished line's text, colour sequences kept; null once dropped

const startState = (index) => store.startState(index);
const isNotice = (index) => store.isNotice(index);
const numberOf = (index) => store.numberOf(index);
const indexOfNumber = (number) => store.indexOfNumber(number);

function textOf(index) {
  return index < lines.length ? (lines[index] ?? '') : rows.tailText;
}

// Dropped lines come back from the server's copy when they are shown or searched.
const refetcher = new Refetcher(store, `${encodeURIComponent(streamId)}/raw`, {
  restored: () => {
    invalidate();
    requestRender();
    if (search.re && search.waiting >= 0) runSearch(search.generation);
  },
});

let tailChanged = false;
let tailShownSize = 0;     // the unfinished line's size when its text was last made
let tailShownAt = 0;
let tailTimer = null;

// Makes what the unfinished line shows. A long line still arriving is made again only
// once it has doubled, or a second later: making it costs its length, and most of it is
// not in the page anyway.
function refreshTail() {
  if (!tailChanged) return;
  const now = performance.now();
  const size = store.tailSize();
  if (size > 4 * SLICE_CHARS && size < 2 * tailShownSize && now - tailShownAt < 1000) {
    tailTimer ??= setTimeout(() => {
      tailTimer = null;
      requestRender();
    }, 1000);
    return;
  }
  tailChanged = false;
  tailShownSize = size;
  tailShownAt = now;
  const text = store.tailText();
  if (text !== rows.tailText) {
    rows.tailText = text;
    rows.tailWidth = Math.min(widthOf(rows.tailText), SHOWN_WIDTH);
    rendered.delete(lines.length);
  }
}

// Indexes what came until `deadline`; true when all of it is done. Lines that the screen
// changed are searched again.
function indexPending(deadline) {
  const done = store.index(deadline);
  tailChanged = true;
  const changed = store.changes();
  if (changed < lines.length) linesChanged(changed);
  return done;
}

// ---- the rows on show: every line, or the lines a filter keeps -------------------------------

let rowHeight = 19;
let charWidth = 7.8;
let digits = 3;
let ratio = 1;            // log pixels per page pixel, above 1 for very tall logs
let shownHeight = -1;

const sections = store.sections;
const search = new Search(store);
const rows = new RowIndex(store, search);
rows.wrap = localStorage.getItem(WRAP_KEY) !== 'off';

const filtering = () => rows.filtering();

// ---- measuring ---------------------------------------------------------------------------

let logTop = 0;            // the log's top in the page
let headerHeight = 0;
let below = 0;             // the page's height below the log (its margin)

function measure() {
  const probe = document.createElement('div');
  probe.className = 'line';
  probe.style.visibility = 'hidden';
  probe.innerHTML = '<a class="num" data-n="1"></a><span class="text">0123456789012345678901234567890123456789</span>';
  rowsElement.append(probe);
  const text = probe.lastChild;
  rowHeight = probe.getBoundingClientRect().height || 19;
  const range = document.createRange();
  range.selectNodeContents(text);
  charWidth = range.getBoundingClientRect().width / 40 || 7.8;
  const textWidth = text.getBoundingClientRect().width;
  probe.remove();
  const fit = Math.max(8, Math.floor(textWidth / charWidth));
  if (fit !== rows.columns) {
    rows.columns = fit;
    rows.reset();
  }
  document.documentElement.style.setProperty('--row', `${rowHeight}px`);
  headerHeight = header.offsetHeight;
  gutter.style.top = `${headerHeight}px`;
  gutterWidth = gutter.clientWidth;
  gutterKey = '';
  logTop = logElement.getBoundingClientRect().top + window.scrollY;
  below = parseFloat(getComputedStyle(logElement).marginBottom) || 0;
  invalidate();
}

function setDigits() {
  const last = numberOf(lines.length) + 1;
  const needed = Math.max(3, String(last).length);
  if (needed !== digits) {
    digits = needed;
    logElement.style.setProperty('--digits', String(digits));
    measure();
  }
}

// ---- rendering the rows on screen ---------------------------------------------------------

let rendered = new Map();   // line index -> element, for the lines in the page
let shown = [];             // the line indexes in the page, in order
let shownFrom = 0;          // the first and last of them (the last can be the unfinished
let shownTo = -1;           // line's), so that a line that is not in the page costs nothing
let topLine = 0;            // the line at the top of the screen
let renderRequested = false;

function invalidate() {
  rendered.clear();
}

// A line as it is rendered: its runs of colour, its text without colour sequences and the
// addresses in it. Long lines keep theirs between renders, so that a resize or a search
// does not read them again.
const views = new Map();    // line index -> view, for long lines, the last used last

function viewOf(index) {
  const text = textOf(index);
  let view = views.get(index);
  if (view && view.text === text) {
    views.delete(index);
    views.set(index, view);
    return view;
  }
  const runs = runsOf(text, startState(index));
  let plain = '';
  for (let i = 0; i < runs.length; i += 2) plain += runs[i];
  view = { text, runs, plain, links: linksIn(plain), hits: null };
  if (text.length >= LONG_TEXT) {
    views.delete(index);
    views.set(index, view);
    if (views.size > VIEW_CACHE_LINES) views.delete(views.keys().next().value);
  }
  return view;
}

// ---- long lines, shown a slice at a time ---------------------------------------------------
// A line longer than SLICE_CHARS is in the page one slice at a time, with buttons for the
// slices before and after it; search and the raw text still have the whole line.

const slices = new Map();   // line index -> the slice shown, when not the first

function sliceCount(plain) {
  return Math.max(1, Math.ceil(plain.length / SLICE_CHARS));
}

// Where slice `k` of `plain` starts, never between the halves of a surrogate pair.
function sliceStart(plain, k) {
  const at = Math.min(plain.length, k * SLICE_CHARS);
  const code = plain.charCodeAt(at - 1);
  return at > 0 && at < plain.length && code >= 0xd800 && code <= 0xdbff ? at + 1 : at;
}

function showSlice(index, k) {
  if (k > 0) slices.set(index, k);
  else slices.delete(index);
  rendered.delete(index);
  requestRender();
}

// The search hits of a line that fall in [from, to), cut to it: [from, to, current]
// each. The hits of the line before `from` are counted, so that the current one is known.
function hitsIn(view, from, to, currentNth) {
  if (!search.re) return [];
  const key = `${search.generation}:${from}:${currentNth}`;
  if (view.hits && view.hits.key === key) return view.hits.found;
  const found = [];
  const re = search.re;
  const plain = view.plain;
  re.lastIndex = 0;
  let nth = 0;
  let match;
  while ((match = re.exec(plain)) !== null) {
    const end = match.index + match[0].length;
    if (match[0].length === 0) {
      re.lastIndex++;
      continue;
    }
    if (match.index >= to) break;
    if (end > from) found.push([Math.max(from, match.index), Math.min(to, end), nth === currentNth]);
    nth++;
  }
  view.hits = { key, found };
  return found;
}

// The slice of line `index` that holds its `nth` hit.
function sliceOfHit(index, nth) {
  const plain = viewOf(index).plain;
  if (plain.length <= SLICE_CHARS) return 0;
  const re = search.re;
  re.lastIndex = 0;
  let match;
  for (let n = 0; (match = re.exec(plain)) !== null;) {
    if (match[0].length === 0) {
      re.lastIndex++;
      continue;
    }
    if (n++ === nth) return Math.floor(match.index / SLICE_CHARS);
  }
  return 0;
}

// Text as nodes, its bidirectional controls as visible escapes.
function textNodes(piece) {
  if (!BIDI_CONTROLS.test(piece)) return [document.createTextNode(piece)];
  const parts = splitBidi(piece);
  const nodes = [];
  for (let i = 0; i < parts.length; i++) {
    if (i % 2 === 0) {
      if (parts[i]) nodes.push(document.createTextNode(parts[i]));
    } else {
      const control = document.createElement('span');
      control.className = 'control';
      control.textContent = escapeBidi(parts[i]);
      nodes.push(control);
    }
  }
  return nodes;
}

function sliceButton(index, k, label) {
  const button = document.createElement('button');
  button.className = 'slice';
  button.type = 'button';
  button.dataset.line = String(index);
  button.dataset.slice = String(k);
  button.textContent = label;
  return button;
}

const grouped = (n) => n.toLocaleString('en');

// Fills `container` with a line's text: runs of colour, links and search hits.
function fillText(container, index, lineBg) {
  const view = viewOf(index);
  const { runs, plain } = view;
  const total = sliceCount(plain);
  const k = Math.min(slices.get(index) || 0, total - 1);
  const start = sliceStart(plain, k);
  const end = sliceStart(plain, k + 1);
  const links = view.links.filter(([from, to]) => from < end && to > start);
  const current = search.current >= 0 && search.hitLines[search.current] === index
    ? search.hitNth[search.current] : -1;
  const hits = hitsIn(view, start, end, current);
  if (start > 0) container.append(sliceButton(index, k - 1, `… ${grouped(start)} characters before`));
  const after = end < plain.length
    ? sliceButton(index, k + 1, `${grouped(plain.length - end)} more characters …`) : null;
  if (links.length === 0 && hits.length === 0 && runs.length <= 2 &&
      (runs.length === 0 || (styleOf(runs[1], lineBg) === '' && !runs[1].link))) {
    container.append(...textNodes(plain.slice(start, end)));
    if (after) container.append(after);
    return;
  }
  const cuts = new Set([start, end]);
  let at = 0;
  for (let i = 0; i < runs.length; i += 2) {
    at += runs[i].length;
    if (at > start && at < end) cuts.add(at);
  }
  const inside = (n) => Math.min(end, Math.max(start, n));
  for (const [from, to] of links) cuts.add(inside(from)).add(inside(to));
  for (const [from, to] of hits) cuts.add(from).add(to);
  const points = [...cuts].sort((a, b) => a - b);
  let run = 0;
  let runEnd = runs.length ? runs[0].length : 0;
  let link = 0;
  let hit = 0;
  let anchor = null;
  for (let p = 0; p + 1 < points.length; p++) {
    const from = points[p];
    const to = points[p + 1];
    if (from === to) continue;
    while (from >= runEnd && run + 2 < runs.length) {
      run += 2;
      runEnd += runs[run].length;
    }
    while (link < links.length && links[link][1] <= from) link++;
    while (hit < hits.length && hits[hit][1] <= from) hit++;
    const inLink = link < links.length && links[link][0] <= from;
    const inHit = hit < hits.length && hits[hit][0] <= from;
    const content = textNodes(plain.slice(from, to));
    let nodes;
    const css = styleOf(runs[run + 1], lineBg);
    if (inHit) {
      const mark = document.createElement('mark');
      mark.className = hits[hit][2] ? 'hit current' : 'hit';
      mark.append(...content);
      // A hit has its own colours; the run keeps its weight and decorations.
      mark.style.cssText = css.replace(/(?:^|;)(?:color|background-color):[^;]*/g, '');
      nodes = [mark];
    } else if (css) {
      const span = document.createElement('span');
      span.style.cssText = css;
      span.append(...content);
      nodes = [span];
    } else {
      nodes = content;
    }
    // A hyperlink of the output's own goes before an address found in its text.
    const linked = runs[run + 1].link;
    const key = linked ? `=${linked}` : inLink ? String(links[link][0]) : null;
    if (key !== null) {
      if (!anchor || anchor.dataset.at !== key) {
        anchor = document.createElement('a');
        anchor.className = 'link';
        anchor.href = linked || links[link][2];
        anchor.rel = 'noopener noreferrer';
        anchor.target = '_blank';
        anchor.dir = 'ltr';
        if (linked) anchor.title = linked;
        anchor.dataset.at = key;
        container.append(anchor);
      }
      anchor.append(...nodes);
    } else {
      anchor = null;
      container.append(...nodes);
    }
  }
  if (after) container.append(after);
}

function makeRow(index) {
  const element = document.createElement('div');
  if (isNotice(index)) {
    element.className = 'notice';
    element.textContent = lines[index];
    return element;
  }
  const number = numberOf(index);
  const marked = selection !== null && number >= selection.from && number <= selection.to;
  element.className = index >= lines.length ? 'line tail' : 'line';
  if (!store.held(index)) return droppedRow(element, index, number);
  if (marked) element.classList.add('mark');
  if (timeMode !== 'off') element.dataset.time = formatTime(timeMode, store.timeOf(index), createdAt);
  const problem = index < lines.length ? problems.kindOf(index) : 0;
  if (problem) {
    element.classList.add(problem === ERROR ? 'error' : 'warning');
    if (index === errorFocus) element.classList.add('focus');
    const where = problems.titleOf(index);
    if (where) element.title = where;
  }
  element.id = `L${number}`;
  const link = document.createElement('a');
  link.className = 'num';
  link.href = `#L${number}`;
  link.dataset.n = String(number);
  const text = document.createElement('span');
  text.className = 'text';
  fillText(text, index, marked ? theme.mark : theme.bg);
  const section = index < lines.length ? sections.headerAt(index) : null;
  if (section) {
    element.classList.add('section');
    const fold = document.createElement('button');
    fold.type = 'button';
    fold.className = 'fold';
    fold.dataset.line = String(index);
    fold.setAttribute('aria-expanded', String(!section.folded));
    fold.textContent = section.folded ? '▸' : '▾';
    const meta = document.createElement('span');
    meta.className = 'meta';
    const size = sections.size(section);
    const seconds = sections.duration(section);
    meta.textContent = [section.folded ? `${size} line${size === 1 ? '' : 's'}` : '',
                        seconds === null ? '' : formatDuration(seconds)].filter(Boolean).join(' · ');
    element.append(link, fold, text, meta);
    return element;
  }
  element.append(link, text);
  return element;
}

// A line whose text is not held: empty until it is fetched again, or, when the server no
// longer has it, the gap's notice (on the gap's first line).
function droppedRow(element, index, number) {
  element.id = `L${number}`;
  if (timeMode !== 'off') element.dataset.time = formatTime(timeMode, store.timeOf(index), createdAt);
  const link = document.createElement('a');
  link.className = 'num';
  link.href = `#L${number}`;
  link.dataset.n = String(number);
  const text = document.createElement('span');
  text.className = 'text';
  const gone = store.goneSpan(index);
  if (gone) {
    element.classList.add('gone');
    const notice = gone[2] > 0 ? `… ${gone[2]} bytes of earlier output are no longer kept …`
      : '… earlier output is no longer kept …';
    text.textContent = index === gone[0] ? notice : '…';
    element.title = notice;
  } else {
    element.classList.add('dropped');
  }
  element.append(link, text);
  return element;
}

// Folds or opens the section whose header is line `index`, keeping it where it is.
function toggleSection(index) {
  const section = sections.headerAt(index);
  if (!section) return;
  const before = rowOnScreen(rows.rowOf(index));
  sections.setFolded(section, !section.folded);
  rows.reset();
  invalidate();
  const row = rows.rowOf(index);
  setFollowing(false);
  render();
  window.scrollTo(window.scrollX, scrollYFor(rows.before(row) * rowHeight - before));
  // A log that fits on the screen does not scroll, and no scroll event says that the
  // screen still ends at its tail.
  if (atBottom()) setFollowing(true);
  requestRender();
}

// Opens the sections around line `index`; true if one was folded.
function revealLine(index) {
  if (!sections.reveal(index)) return false;
  rows.reset();
  invalidate();
  return true;
}

function requestRender() {
  if (renderRequested) return;
  renderRequested = true;
  requestAnimationFrame(frame);
}

// The page's last scroll position, known without a layout.
function scrollBottom() {
  return Math.max(0, Math.round(logTop + shownHeight + below - window.innerHeight));
}

function render() {
  if (takenDown) return;
  refreshTail();
  const count = rows.count();
  const totalPx = rows.total() * rowHeight;
  const height = Math.ceil(Math.min(totalPx, MAX_SCROLL_PX));
  // The first and last screenful map to the log's start and end exactly.
  const view = Math.max(1, window.innerHeight - headerHeight);
  ratio = totalPx > height ? (totalPx + below - view) / Math.max(1, height + below - view) : 1;
  if (height !== shownHeight) {
    logElement.style.height = `${height}px`;
    shownHeight = height;
  }
  if (following && Math.abs(window.scrollY - scrollBottom()) > 1) {
    window.scrollTo(window.scrollX, scrollBottom());
  }
  const top = Math.max(0, window.scrollY + headerHeight - logTop);
  const virtualTop = top * ratio;
  // While following, lines scroll up through the screen faster than anyone scrolls back:
  // a small margin above is enough.
  const screenTop = Math.max(0, virtualTop / rowHeight - (following ? FOLLOW_MARGIN_ROWS : MARGIN_ROWS));
  const screenBottom = (virtualTop + window.innerHeight) / rowHeight + MARGIN_ROWS;
  const next = [];
  if (count > 0) {
    const first = rows.rowAtScreenRow(screenTop);
    for (let row = first; row < count && next.length < MAX_RENDERED_ROWS; row++) {
      if (rows.before(row) > screenBottom) break;
      next.push(rows.lineAt(row));
    }
    // Near the screen a pixel is a pixel, however the whole log is scaled.
    const offset = rows.before(first) * rowHeight;
    topLine = rows.lineAt(rows.rowAtScreenRow(virtualTop / rowHeight));
    rowsElement.style.transform = `translateY(${Math.round(top + offset - virtualTop)}px)`;
  }
  const kept = new Map();
  const elements = [];
  let same = next.length === shown.length;
  for (let i = 0; i < next.length; i++) {
    const index = next[i];
    let element = rendered.get(index);
    if (!element) {
      element = makeRow(index);
      same = false;
    } else if (same && shown[i] !== index) {
      same = false;
    }
    kept.set(index, element);
    elements.push(element);
  }
  if (!same || rowsElement.childElementCount !== elements.length) rowsElement.replaceChildren(...elements);
  rendered = kept;
  shown = next;
  shownFrom = Infinity;
  shownTo = -1;
  for (const index of next) {
    shownFrom = Math.min(shownFrom, index);
    shownTo = Math.max(shownTo, index);
  }
  wantDropped(next);
  showEmpty(count === 0 && !filtering());
}

// Asks for the dropped lines among those in the page.
function wantDropped(indexes) {
  let from = Infinity;
  let to = -1;
  for (const index of indexes) {
    if (index < store.dropFrom && !store.held(index)) {
      from = Math.min(from, index);
      to = Math.max(to, index + 1);
    }
  }
  if (to > from) refetcher.want(from, to);
}

// ---- one frame: index what came, follow the search, render -------------------------------

let lastIndexed = 0;

let sectionsSeen = 0;

// The sections changed: only their headers' rows show anything of them (titles, folds,
// sizes, durations), so only those are made again, not every row on screen each time a
// section of a log still arriving starts or ends.
function invalidateHeaders() {
  for (const index of rendered.keys()) {
    if (sections.headerAt(index)) rendered.delete(index);
  }
}

function frame() {
  renderRequested = false;
  // A backlog, as when a long log's history is replayed, is indexed in longer slices, as
  // each frame also renders, lays out and paints the page: fewer frames, less of that.
  // A frame stays far below a long task.
  const budget = store.waiting() >= BACKLOG_PIECES ? CATCH_UP_BUDGET_MS : APPEND_BUDGET_MS;
  const done = indexPending(performance.now() + budget);
  if (sections.version !== sectionsSeen) {
    sectionsSeen = sections.version;
    invalidateHeaders();
  }
  if (lines.length !== lastIndexed) {
    lastIndexed = lines.length;
    setDigits();
    if (search.re && !search.running) runSearch(search.generation);
  }
  render();
  drawGutter();
  showErrorButtons();
  if (jump) tryJump();
  if (!done) requestRender();
}

// ---- following the tail --------------------------------------------------------------------

let following = true;

function atBottom() {
  return window.scrollY >= scrollBottom() - 8;
}

function setFollowing(on) {
  following = on;
  followButton.hidden = on;
}

// Scrolling to the end follows the tail; scrolling away from it stops following.
window.addEventListener('scroll', () => {
  if (atBottom() !== following) setFollowing(atBottom());
  requestRender();
}, { passive: true });

// In a log taller than the page can be, a page pixel is several log pixels: the wheel
// still moves the text by the distance it asks for.
window.addEventListener('wheel', (event) => {
  if (ratio === 1 || event.ctrlKey || event.deltaMode !== 0 || event.deltaY === 0) return;
  event.preventDefault();
  window.scrollBy(event.deltaX, event.deltaY / ratio);
}, { passive: false });

followButton.addEventListener('click', () => {
  setFollowing(true);
  requestRender();
});

// The scroll position that puts log pixel `y` at the top of the space below the header.
function scrollYFor(y) {
  return Math.max(0, Math.round(logTop - headerHeight + y / ratio));
}

// Where row `row` is now, in pixels from the top of the space below the header.
function rowOnScreen(row) {
  const top = window.scrollY + headerHeight - logTop;
  return rows.before(row) * rowHeight - top * ratio;
}

// Scrolls row `row` (and the `rowsTall` screen rows from it) to the middle of the screen.
function scrollToRow(row, rowsTall = 1) {
  const tall = rowsTall * rowHeight;
  const room = window.innerHeight - headerHeight;
  const y = rows.before(row) * rowHeight;
  setFollowing(false);
  render();   // the log's height first, so the place exists
  window.scrollTo(window.scrollX, scrollYFor(tall >= room ? y : y - (room - tall) / 2));
  render();
}

window.addEventListener('resize', () => {
  measure();
  requestRender();
});

// ---- lines picked by the address: #L120 or #L120-L140 ----------------------------------------

let selection = null;     // { from, to } line numbers
let selectionAnchor = null;
let jump = null;          // a selection to scroll to once its lines have arrived

function parseHash(hash) {
  const match = /^#L(\d+)(?:-L?(\d+))?$/.exec(hash);
  if (!match) return null;
  let from = Number(match[1]);
  let to = match[2] ? Number(match[2]) : from;
  if (from > to) [from, to] = [to, from];
  if (from < 1) return null;
  return { from, to };
}

function setSelection(range) {
  selection = range;
  invalidate();
  requestRender();
}

function tryJump() {
  const first = indexOfNumber(jump.from);
  if (first >= lines.length) {
    if (!finished || store.pending()) return;    // not here yet
    if (first >= lines.length + (rows.tailText ? 1 : 0)) {
      jump = null;   // the stream ended before that line
      return;
    }
  }
  const target = jump;
  jump = null;
  if (filtering()) {
    findFilter.checked = false;
    search.filter = false;
    rows.reset();
  }
  revealLine(first);
  const from = rows.rowNear(first);
  const to = rows.rowNear(indexOfNumber(target.to));
  scrollToRow(from, rows.before(to + 1) - rows.before(from));
}

function takeHash() {
  const range = parseHash(location.hash);
  setSelection(range);
  selectionAnchor = range ? range.from : null;
  if (range) {
    setFollowing(false);
    jump = range;
    requestRender();
  }
}

window.addEventListener('hashchange', takeHash);

rowsElement.addEventListener('click', (event) => {
  const fold = event.target.closest && event.target.closest('button.fold, .section > .text');
  if (fold && !event.target.closest('a') && !String(getSelection())) {
    toggleSection(Number(fold.closest('.line').querySelector('.fold').dataset.line));
    return;
  }
  const slice = event.target.closest && event.target.closest('button.slice');
  if (slice) {
    showSlice(Number(slice.dataset.line), Number(slice.dataset.slice));
    return;
  }
  const number = event.target.closest && event.target.closest('a.num');
  if (!number) return;
  event.preventDefault();
  const n = Number(number.dataset.n);
  let range = { from: n, to: n };
  if (event.shiftKey && selectionAnchor !== null) {
    range = { from: Math.min(selectionAnchor, n), to: Math.max(selectionAnchor, n) };
  } else {
    selectionAnchor = n;
  }
  const hash = range.from === range.to ? `#L${range.from}` : `#L${range.from}-L${range.to}`;
  history.replaceState(history.state, '', hash);
  setFollowing(false);
  setSelection(range);
});

// Shift-click on a number would also select text: keep the selection to the click.
rowsElement.addEventListener('mousedown', (event) => {
  if (event.shiftKey && event.target.closest && event.target.closest('a.num')) event.preventDefault();
});

// ---- search and filter -------------------------------------------------------------------------

// Runs `fn` in a task of its own, soon: other tasks, input and frames go first.
const soonChannel = new MessageChannel();
const soonQueue = [];
soonChannel.port1.onmessage = () => soonQueue.shift()();
function soon(fn) {
  soonQueue.push(fn);
  soonChannel.port2.postMessage(null);
}


function pattern() {
  const text = findText.value;
  if (text === '') return null;
  const source = findRegex.checked ? text : text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(source, findCase.checked ? 'g' : 'gi');
}

function startSearch() {
  search.generation++;
  let re = null;
  findText.classList.remove('bad');
  try {
    re = pattern();
  } catch {
    findText.classList.add('bad');
    findCount.textContent = 'bad pattern';
  }
  // As in a browser's search, a changed query stays on the line of the hit it was on,
  // or starts from the top of the screen.
  search.from = search.current >= 0 ? search.hitLines[search.current] : topLine;
  search.reset(re, !findRegex.checked);
  search.current = -1;
  search.running = false;
  search.pendingGo = re !== null;
  if (search.filter) rows.reset();
  invalidate();
  if (re) runSearch(search.generation);
  else if (!findText.classList.contains('bad')) findCount.textContent = '';
  requestRender();
}

function runSearch(generation) {
  if (generation !== search.generation || !search.re) return;
  search.running = true;
  const before = search.lineCount;
  const done = search.scan(performance.now() + SEARCH_BUDGET_MS);
  if (search.pendingGo) {
    const hit = search.firstHitFrom(search.from);
    if (hit >= 0 && (done || search.hitLines[hit] >= search.from)) {
      search.pendingGo = false;
      goToHit(hit);
    } else if (done) {
      search.pendingGo = false;
    }
  }
  showCount(done);
  if (filtering() && search.lineCount !== before) requestRender();
  if (!done && search.waiting >= 0) {
    // Lines dropped from the tab: the search goes on once they are back.
    search.running = false;
    refetcher.want(search.waiting, search.waiting + SEARCH_FETCH_LINES);
  } else if (!done) {
    soon(() => runSearch(generation));
  } else {
    search.running = false;
  }
}

// The screen rewrote lines from `from` on: what was found in them, and where the rows
// after them are, is known no more.
function linesChanged(from) {
  rows.linesChanged(from);
  if (search.forget(from) && !search.running) runSearch(search.generation);
}

function showCount(done) {
  if (!search.re) return;
  const more = done ? '' : '…';
  if (search.count === 0) findCount.textContent = done ? 'no match' : 'searching…';
  else if (search.current < 0) findCount.textContent = `${search.count}${more} hits`;
  else findCount.textContent = `${search.current + 1} of ${search.count}${more}`;
}

function goToHit(hit) {
  search.current = hit;
  invalidate();
  const index = search.hitLines[hit];
  revealLine(index);
  const slice = sliceOfHit(index, search.hitNth[hit]);
  if (slice !== (slices.get(index) || 0)) showSlice(index, slice);
  const row = rows.rowOf(index);
  if (row >= 0) {
    const y = rowOnScreen(row);
    if (y < 0 || y > window.innerHeight - headerHeight - rowHeight) scrollToRow(row);
    else {
      setFollowing(false);
      requestRender();
    }
  }
  showCount(search.scanned >= lines.length);
}

function step(by) {
  if (search.count === 0) return;
  let hit = search.current;
  if (hit < 0) {
    hit = search.firstHitFrom(search.from);
    if (by < 0) hit = hit <= 0 ? search.count - 1 : hit - 1;
  } else {
    hit = (hit + by + search.count) % search.count;
  }
  search.pendingGo = false;
  if (hit >= 0) goToHit(hit);
}

function openFind() {
  findBar.hidden = false;
  findOpenButton.setAttribute('aria-expanded', 'true');
  measure();
  findText.focus();
  findText.select();
  requestRender();
}

function closeFind() {
  findBar.hidden = true;
  findOpenButton.setAttribute('aria-expanded', 'false');
  findText.value = '';
  startSearch();
  findCount.textContent = '';
  measure();
  requestRender();
}

findText.addEventListener('input', startSearch);
findCase.addEventListener('change', startSearch);
findRegex.addEventListener('change', startSearch);
findFilter.addEventListener('change', () => {
  const anchor = search.current >= 0 ? search.hitLines[search.current] : (shown[0] ?? 0);
  search.filter = findFilter.checked;
  rows.reset();
  invalidate();
  const row = rows.rowOf(anchor);
  if (row >= 0) scrollToRow(row);
  else requestRender();
});
findText.addEventListener('keydown', (event) => {
  if (event.key === 'Enter') {
    event.preventDefault();
    step(event.shiftKey ? -1 : 1);
  } else if (event.key === 'Escape') {
    event.preventDefault();
    closeFind();
  }
});
document.getElementById('find-next').addEventListener('click', () => step(1));
document.getElementById('find-prev').addEventListener('click', () => step(-1));
document.getElementById('find-close').addEventListener('click', closeFind);
findOpenButton.addEventListener('click', () => (findBar.hidden ? openFind() : closeFind()));

document.addEventListener('keydown', (event) => {
  const typing = event.target instanceof HTMLInputElement &&
      (event.target.type === 'search' || event.target.type === 'text');
  if ((event.key === 'f' || event.key === 'F') && (event.ctrlKey || event.metaKey) && !event.altKey) {
    // The browser's own search sees only the lines in the page: this one sees them all.
    event.preventDefault();
    openFind();
  } else if (event.key === '/' && !typing && !event.ctrlKey && !event.metaKey && !event.altKey) {
    event.preventDefault();
    openFind();
  } else if (event.key === 'Escape' && !findBar.hidden && event.target !== findText) {
    closeFind();
  } else if (ratio !== 1 && !event.target.closest('input, button, a') && !event.ctrlKey &&
             !event.metaKey && !event.altKey) {
    // Keys scroll a scaled log by the distance they would in a plain page.
    const screen = window.innerHeight - headerHeight - 2 * rowHeight;
    const by = { ArrowDown: 40, ArrowUp: -40, PageDown: screen, PageUp: -screen,
                 ' ': event.shiftKey ? -screen : screen }[event.key];
    if (by !== undefined) {
      event.preventDefault();
      window.scrollBy(0, by / ratio);
    }
  }
});

// ---- errors and warnings -------------------------------------------------------------------------
// Marks in a gutter beside the scrollbar show where the error and warning lines are; the
// buttons go to the first error, and to the next one below the screen's top (or below the
// one they went to, while it is on screen).

const problems = store.problems;
let errorFocus = -1;      // the error line the buttons went to last
let gutterKey = '';       // what the gutter was drawn for
let gutterWidth = 0;      // its width in CSS pixels, read when the page is measured

// The line at screen row fraction `y / height` of the rows on show; past the end at `height`.
function lineAtGutterRow(y, height, total) {
  if (y >= height) return Infinity;
  const count = rows.count();
  if (count === 0) return 0;
  return rows.lineAt(rows.rowAtScreenRow((y / height) * total));
}

// Draws the marks again when the log, its marks or the page's size changed: one search a
// pixel row, never a walk over the lines. A log without marks leaves the gutter alone as
// it grows, and the canvas is sized again only when the page's size changed: both would
// cost every frame of a long log's arrival.
function drawGutter() {
  const height = Math.max(0, Math.floor(window.innerHeight - headerHeight));
  const total = rows.count() === 0 ? 0 : rows.total();
  const scale = window.devicePixelRatio || 1;
  const marked = total > 0 && problems.count() > 0;
  const key = `${height}:${scale}:${gutterWidth}` + (marked ? `:${problems.version}:${rows.count()}:${total}:` +
    `${filtering()}:${sections.version}` : '');
  if (key === gutterKey) return;
  gutterKey = key;
  const width = Math.max(1, Math.round(gutterWidth * scale));
  const pixels = Math.max(1, Math.round(height * scale));
  const context = gutter.getContext('2d');
  if (gutter.width !== width || gutter.height !== pixels) {
    gutter.style.height = `${height}px`;
    gutter.width = width;
    gutter.height = pixels;
  } else {
    context.clearRect(0, 0, gutter.width, gutter.height);
  }
  if (!marked) return;
  const marks = problems.marks(height, (y) => lineAtGutterRow(y, height, total));
  for (let y = 0; y < marks.length; y++) {
    if (marks[y] === 0) continue;
    context.fillStyle = marks[y] === ERROR ? theme.errorMark : theme.warningMark;
    context.fillRect(0, Math.floor(y * scale), gutter.width, Math.max(1, Math.round(scale)));
  }
}

// The error line "next error" goes to, or -1.
function nextError() {
  const focusShown = errorFocus >= 0 && shown.includes(errorFocus);
  return problems.errorFrom(focusShown ? errorFocus + 1 : topLine);
}

function showErrorButtons() {
  errorFirstButton.disabled = problems.errorCount() === 0;
  errorNextButton.disabled = nextError() < 0;
}

function goToError(index) {
  if (index < 0) return;
  errorFocus = index;
  if (filtering()) {
    findFilter.checked = false;
    search.filter = false;
    rows.reset();
  }
  revealLine(index);
  invalidate();
  scrollToRow(rows.rowNear(index));
  showErrorButtons();
}

errorFirstButton.addEventListener('click', () => goToError(problems.errorFrom(0)));
errorNextButton.addEventListener('click', () => goToError(nextError()));

// ---- wrapping -----------------------------------------------------------------------------------

function applyWrap() {
  page.classList.toggle('nowrap', !rows.wrap);
  wrapButton.setAttribute('aria-pressed', String(rows.wrap));
}

wrapButton.addEventListener('click', () => {
  const anchor = shown.length ? shown[0] : 0;
  rows.wrap = !rows.wrap;
  try {
    localStorage.setItem(WRAP_KEY, rows.wrap ? 'on' : 'off');
  } catch {
    // storage may be refused; the choice then lasts for this page only
  }
  applyWrap();
  measure();
  if (!following) {
    const row = rows.rowOf(anchor);
    if (row >= 0) {
      render();
      window.scrollTo(window.scrollX, scrollYFor(rows.before(row) * rowHeight));
    }
  }
  requestRender();
});

// ---- line times ---------------------------------------------------------------------------------
// A button in the header goes from no times to each line's local time of arrival, to its
// time since the stream began, and back; the choice is remembered. The times are in a
// gutter before the numbers, drawn by the style sheet from each row's data-time, so that
// they are never part of copied text.

let timeMode = readTimeMode();
const timesButton = document.createElement('button');
timesButton.id = 'times';
timesButton.type = 'button';
wrapButton.before(timesButton);

function readTimeMode() {
  try {
    const stored = localStorage.getItem(TIMES_KEY);
    return TIME_MODES.includes(stored) ? stored : 'off';
  } catch {
    return 'off';
  }
}

// The button shows a sample of what the gutter shows; a phone's, a clock face only.
const TIME_SAMPLES = { off: '', local: ' 14:03', since: ' +0:00' };
const TIME_NAMES = { off: 'off', local: 'local time', since: 'since the stream began' };
const TIME_NEXT = {
  off: 'show the local time each line arrived',
  local: 'show the time since the stream began',
  since: 'hide them',
};

function applyTimes() {
  page.classList.toggle('times', timeMode !== 'off');
  logElement.style.setProperty('--time-chars', String(TIME_CHARS[timeMode]));
  const wide = document.createElement('span');
  wide.className = 'wide';
  wide.textContent = `time${TIME_SAMPLES[timeMode]}`;
  const narrow = document.createElement('span');
  narrow.className = 'narrow';
  narrow.textContent = '◷';
  timesButton.replaceChildren(wide, narrow);
  timesButton.setAttribute('aria-label', `line times: ${TIME_NAMES[timeMode]}`);
  timesButton.title = `line times: ${TIME_NAMES[timeMode]} (${TIME_NEXT[timeMode]})`;
  timesButton.setAttribute('aria-pressed', String(timeMode !== 'off'));
}

timesButton.addEventListener('click', () => {
  const anchor = shown.length ? shown[0] : 0;
  timeMode = nextTimeMode(timeMode);
  try {
    localStorage.setItem(TIMES_KEY, timeMode);
  } catch {
    // storage may be refused; the choice then lasts for this page only
  }
  applyTimes();
  measure();
  if (!following) {
    const row = rows.rowOf(anchor);
    if (row >= 0) {
      render();
      window.scrollTo(window.scrollX, scrollYFor(rows.before(row) * rowHeight));
    }
  }
  requestRender();
});

// ---- header: state, tab title, clock ----------------------------------------------------------

let endedAt = null;
let finished = false;
let stateText = 'connecting';
// Set once the stream was taken down: the page shows nothing of it from then on.
let takenDown = false;

// The tab title leads with the state: "● live · build", "✔ exit 0 · build".
const SYMBOLS = {
  connecting: '○', live: '●', ended: '✔', failed: '✘', interrupted: '✘', gone: '⊘',
};

function setState(kind, text) {
  const classes = { failed: 'ended failed', gone: 'interrupted gone' };
  stateElement.className = classes[kind] || kind;
  stateElement.textContent = text;
  stateText = text;
  document.title = `${SYMBOLS[kind]} ${text} · ${baseTitle}`;
  showEmpty(rows.count() === 0 && !filtering());
}

function showEmpty(empty) {
  emptyElement.hidden = !empty && !takenDown;
  if (takenDown) emptyElement.textContent = 'This stream was removed.';
  else if (empty) emptyElement.textContent = finished ? 'no output' : 'waiting for output…';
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

const clock = setInterval(tick, 1000);

function stopClock(at) {
  endedAt = at;
  clearInterval(clock);
  tick();
}

// ---- the event feed ------------------------------------------------------------------------------

function enqueue(text, end = null, times = null) {
  store.append(text, end ?? store.appendedEnd, times);
  requestRender();
}

// Output older than the history the server keeps is gone: say so where it was.
function onGap(missing, to) {
  while (!indexPending(Infinity));
  if (store.tailSize() > 0) {
    enqueue('\n');
    while (!indexPending(Infinity));
  }
  store.pushNotice(`… ${missing} bytes of earlier output are no longer kept …`, to);
  requestRender();
}

function onEnd(end) {
  finished = true;
  stopClock(end.at ?? Date.now());
  if (end.reason === 'removed') {
    removed();
  } else if (end.reason === 'eof') {
    if (end.exit === null || end.exit === undefined) setState('ended', 'ended');
    else setState(end.exit === 0 ? 'ended' : 'failed', `exit ${end.exit}`);
  } else {
    setState('interrupted', end.reason === 'interrupted' ? 'interrupted' : `interrupted (${end.reason})`);
  }
  endNotice.ended(baseTitle, stateText);
}

// ---- a notification at the end -------------------------------------------------------------------

const endNotice = new EndNotice({
  Notification: window.Notification, storage: localStorage, document,
});

function showNotifyButton() {
  notifyButton.hidden = !endNotice.available();
  notifyButton.setAttribute('aria-pressed', String(endNotice.on()));
}

notifyButton.addEventListener('click', async () => {
  await endNotice.toggle();
  showNotifyButton();
});

// Its owner or the operator took the stream down: what it showed goes from the page too.
function removed() {
  takenDown = true;
  logElement.hidden = true;
  gutter.hidden = true;
  rowsElement.replaceChildren();
  setState('gone', 'removed');
}

function gone() {
  finished = true;
  stopClock(Date.now());
  setState('gone', 'unavailable');
}

const feed = new Feed(`${encodeURIComponent(streamId)}/events`, {
  text: enqueue,
  gap: onGap,
  end: onEnd,
  gone,
  state: (kind) => (kind === 'live' ? setState('live', 'live') : setState('connecting', 'reconnecting')),
}, { yieldTask: () => new Promise((resolve) => soon(resolve)) });

// ---- start ----------------------------------------------------------------------------------------

lightQuery.addEventListener('change', () => {
  readTheme();
  invalidate();
  requestRender();
});

readTheme();
applyWrap();
applyTimes();
showNotifyButton();
tick();
measure();
takeHash();
setState('connecting', 'connecting');
requestRender();
feed.follow();
