// Browser test of the viewer page: Debian's Chromium driven by playwright-core watches
// streams of ruxo-server. One stream is filled by `ruxo run` with coloured output and a
// progress bar, then exits 3; the others are uploaded straight over HTTP: a palette
// sample, a log longer than what is rendered, a stream seen through a proxy that fails
// for a while, an empty stream; one has its event feed made up by the proxy, with line
// times.
//
// Usage: node viewer_test.mjs RUXO_SERVER_BINARY RUXO_BINARY OUTPUT_DIR
// With RUXO_VIEWER_STORE=redis the server keeps its streams in a redis-server of the
// test's own, on a free port.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const [serverBin, clientBin, outputDir] = process.argv.slice(2);
const WAIT = 30000;
const children = [];
let passed = 0;
let failed = 0;

function check(name, ok, detail = '') {
  if (ok) passed++;
  else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : `: ${detail}`}`);
}

// Starts a child and resolves with it once `pattern` shows on its standard error (or
// on `output`).
function startAndWait(command, args, pattern, output = 'stderr') {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${command}: no ${pattern} in ${text}`)), WAIT);
    child[output].on('data', (data) => {
      text += data;
      const match = text.match(pattern);
      if (match) {
        clearTimeout(timer);
        resolve({ child, match });
      }
    });
    child.on('exit', (code) => reject(new Error(`${command} exited ${code}: ${text}`)));
  });
}

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.on('exit', (code) => resolve(code));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- streams made over HTTP ----------------------------------------------------------------

async function createStream(base, title) {
  const response = await fetch(`${base}/api/streams`, {
    method: 'POST', body: JSON.stringify({ title }), signal: AbortSignal.timeout(WAIT),
  });
  if (!response.ok) throw new Error(`create: HTTP ${response.status}`);
  return response.json();
}

// An upload whose body is written piece by piece; the stream ends with the body.
function openUpload(base, stream) {
  const url = new URL(`${base}/s/${stream.id}`);
  const request = http.request({
    host: url.hostname, port: url.port, path: url.pathname, method: 'PUT',
    headers: { 'X-Ruxo-Key': stream.key, 'Transfer-Encoding': 'chunked' },
  });
  const done = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('upload: no answer')), 4 * WAIT);
    request.on('response', (response) => {
      response.resume();
      response.on('end', () => {
        clearTimeout(timer);
        resolve(response.statusCode);
      });
    });
    request.on('error', (error) => {
      clearTimeout(timer);
      reject(error);
    });
  });
  return {
    write: (text) => new Promise((resolve) => {
      if (request.write(text)) resolve();
      else request.once('drain', resolve);
    }),
    end: () => {
      request.end();
      return done;
    },
  };
}

async function uploadAll(base, stream, text) {
  const upload = openUpload(base, stream);
  await upload.write(text);
  return upload.end();
}

// ---- a proxy that can fail ------------------------------------------------------------------
// Passes connections to the server; in mode '502' it answers every request with 502 Bad
// Gateway, as nginx does while its backend restarts, and cuts the connections it carries;
// in mode '410' it answers requests for the event feed with 410 Gone.
//
// A request for a stream's raw bytes with a Range is counted in `ranges`; with `rawStart`
// set, one that begins before it is answered 416, as a server that no longer keeps those
// bytes does. A server that answers such a request whole (200) has the range cut from its
// answer here, by the contract: 206 with Content-Range "bytes FROM-TO/TOTAL".
//
// With `events` set, requests for the event feed are answered by it, (request, response),
// rather than by the server.

function startProxy(target) {
  const sockets = new Set();
  const proxy = { mode: 'pass', requests: { 502: 0, 410: 0 }, ranges: 0, rawStart: 0, events: null };
  const server = http.createServer((request, response) => {
    const range = /\/raw(\?|$)/.test(request.url) && /^bytes=(\d+)-(\d+)$/.exec(request.headers.range || '');
    if (range) {
      proxy.ranges++;
      if (Number(range[1]) < proxy.rawStart) {
        response.writeHead(416, { 'Content-Range': 'bytes */*', 'Content-Length': 0 });
        response.end();
        return;
      }
    }
    const events = /\/events(\?|$)/.test(request.url);
    if (events && proxy.events && proxy.mode === 'pass') {
      proxy.events(request, response);
      return;
    }
    const refuse = proxy.mode === '502' ? 502 : proxy.mode === '410' && events ? 410 : 0;
    if (refuse) {
      proxy.requests[refuse]++;
      const text = refuse === 502 ? 'Bad Gateway' : 'Gone';
      response.writeHead(refuse, { 'Content-Type': 'text/plain', 'Content-Length': text.length });
      response.end(text);
      return;
    }
    const upstream = http.request({
      host: '127.0.0.1', port: target.port, path: request.url, method: request.method,
      headers: request.headers,
    }, (answer) => {
      if (range && answer.statusCode === 200) {
        const parts = [];
        answer.on('data', (part) => parts.push(part));
        answer.on('end', () => {
          const whole = Buffer.concat(parts);
          const [first, last] = [Number(range[1]), Math.min(Number(range[2]), whole.length - 1)];
          if (first >= whole.length) {
            response.writeHead(416, { 'Content-Range': `bytes */${whole.length}`, 'Content-Length': 0 });
            response.end();
            return;
          }
          const body = whole.subarray(first, last + 1);
          response.writeHead(206, { 'Content-Range': `bytes ${first}-${last}/${whole.length}`,
                                    'Content-Length': body.length, 'Content-Type': 'text/plain' });
          response.end(body);
        });
        return;
      }
      response.writeHead(answer.statusCode, answer.headers);
      response.flushHeaders();
      answer.pipe(response);
    });
    upstream.on('error', () => response.destroy());
    response.on('close', () => upstream.destroy());
    request.pipe(upstream);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  proxy.fail = (mode) => {
    proxy.mode = mode;
    if (mode !== 'pass') for (const socket of sockets) socket.destroy();
  };
  proxy.close = () => new Promise((resolve) => {
    for (const socket of sockets) socket.destroy();
    server.close(resolve);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      proxy.base = `http://127.0.0.1:${server.address().port}`;
      resolve(proxy);
    });
  });
}

// ---- reading the page --------------------------------------------------------------------------

// Every line of the log, scrolled through from top to bottom: [number, text] pairs.
function collectLines(page) {
  return page.evaluate(async () => {
    const seen = new Map();
    const settle = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.scrollTo(0, 0);
    await settle();
    for (let guard = 0; guard < 20000; guard++) {
      for (const line of document.querySelectorAll('#rows .line')) {
        const n = Number(line.querySelector('.num').dataset.n);
        const text = line.querySelector('.text').textContent;
        if (seen.has(n) && seen.get(n) !== text) seen.set(n, `CHANGED: ${seen.get(n)} / ${text}`);
        else seen.set(n, text);
      }
      if (window.scrollY + innerHeight >= document.documentElement.scrollHeight - 2) break;
      window.scrollBy(0, Math.floor(innerHeight * 0.8));
      await settle();
    }
    return [...seen.entries()].sort((a, b) => a[0] - b[0]);
  });
}

// The lowest contrast of any text in the log against what is behind it, from the
// rendered styles: [ratio, text, colour, background].
function lowestContrast(page) {
  return page.evaluate(() => {
    const parse = (css) => {
      const m = css.match(/rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?/);
      return m ? { rgb: [+m[1], +m[2], +m[3]], alpha: m[4] === undefined ? 1 : +m[4] } : null;
    };
    const luminance = ([r, g, b]) => {
      const f = (c) => {
        const s = c / 255;
        return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (element) => {
      for (let e = element; e; e = e.parentElement) {
        const bg = parse(getComputedStyle(e).backgroundColor);
        if (bg && bg.alpha > 0) return bg.rgb;
      }
      return [255, 255, 255];
    };
    let worst = [Infinity, '', '', ''];
    const walker = document.createTreeWalker(document.getElementById('rows'), NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const element = node.parentElement;
      if (!node.textContent.trim() || element.closest('.num')) continue;
      const fg = parse(getComputedStyle(element).color).rgb;
      const bg = behind(element);
      const [a, b] = [luminance(fg), luminance(bg)];
      const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
      if (ratio < worst[0]) worst = [ratio, node.textContent, fg.join(','), bg.join(',')];
    }
    return worst;
  });
}

function inView(page, selector) {
  return page.evaluate((sel) => {
    const element = document.querySelector(sel);
    if (!element) return false;
    const box = element.getBoundingClientRect();
    const top = document.getElementById('bar').getBoundingClientRect().bottom;
    return box.top >= top - 1 && box.bottom <= innerHeight + 1;
  }, selector);
}

const settle = (page) => page.evaluate(
  () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// ---- the cases -----------------------------------------------------------------------------------

// The program whose output is streamed: colours, a progress bar redrawn with \r, then
// exit status 3. The pauses leave time to look at the page while it is live.
const script = String.raw`
sleep 1.5
printf 'plain line\n'
printf '\033[32mgreen text\033[0m and \033[1;4mbold underlined\033[0m\n'
printf '\033[38;5;208m256 orange\033[0m \033[38;2;10;200;250mtruecolour\033[0m\n'
for i in 10 20 30 40 50 60 70 80 90 100; do printf '\rprogress %3d%%' $i; sleep 0.15; done
printf '\n'
printf '<script>alert(1)</script> stays text\n'
for i in $(seq 1 20); do echo "numbered line $i"; done
sleep 2
echo 'last line'
exit 3
`;

async function runModeStream(page, base) {
  const run = await startAndWait(
      clientBin, ['run', '-server', base, '-title', '<b>browser</b> & test', '--', 'bash', '-c', script],
      /(http:\/\/127\.0\.0\.1:\d+\/s\/[0-9a-f]+)/);
  const url = run.match[1];

  await page.goto(url);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  check('the tab title shows it is live', (await page.title()) === '● live · <b>browser</b> & test',
        await page.title());
  await page.waitForFunction(() => document.body.innerText.includes('numbered line 20'),
                             null, { timeout: WAIT });
  await page.screenshot({ path: join(outputDir, 'viewer-live.png') });
  check('state is live mid-stream', (await page.textContent('#state')) === 'live');

  await page.waitForSelector('#state.ended', { timeout: WAIT });
  const state = await page.textContent('#state');
  check('state shows exit 3', state === 'exit 3', state);
  check('the tab title shows the exit', (await page.title()) === '✘ exit 3 · <b>browser</b> & test',
        await page.title());
  await page.screenshot({ path: join(outputDir, 'viewer-ended.png') });

  const lines = () => page.$$eval('#log .line .text', (spans) => spans.map((s) => s.textContent));
  await page.waitForFunction(() => document.querySelectorAll('#log .line').length >= 26, null,
                             { timeout: WAIT });
  const shown = await lines();
  check('title is shown as text', (await page.textContent('#title')) === '<b>browser</b> & test');
  check('plain text', shown[0] === 'plain line', shown[0]);
  check('green span', await page.$$eval('#log .line .text span', (spans) => spans.some(
      (s) => s.textContent === 'green text' && getComputedStyle(s).color === 'rgb(86, 211, 100)')));
  check('truecolour span', await page.$$eval('#log .line .text span', (spans) => spans.some(
      (s) => s.textContent === 'truecolour' && getComputedStyle(s).color === 'rgb(10, 200, 250)')));
  check('bold and underlined', await page.$$eval('#log .line .text span', (spans) => spans.some(
      (s) => s.textContent === 'bold underlined' && getComputedStyle(s).fontWeight === '700')));
  check('progress collapsed to its last state', shown[3] === 'progress 100%', shown[3]);
  check('no earlier progress state', !shown.some((t) => t.includes('progress  90%')));
  check('markup in the output stays text', shown[4] === '<script>alert(1)</script> stays text'
        && (await page.$('#log script')) === null);
  check('line count', shown.length === 26 && shown[25] === 'last line', `${shown.length} lines`);
  check('line links', (await page.getAttribute('#L12 a.num', 'href')) === '#L12');
  check('raw link', (await page.getAttribute('#raw', 'href')).endsWith('/raw'));
  check('the client exits 3', (await exited(run.child)) === 3);

  const elapsed = await page.textContent('#elapsed');
  await sleep(1200);
  check('the clock stops when the stream ends', (await page.textContent('#elapsed')) === elapsed);

  // A reload replays the history: the same lines, none twice.
  await page.reload();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForFunction((n) => document.querySelectorAll('#log .line').length >= n,
                             shown.length, { timeout: WAIT });
  const again = await lines();
  check('same lines after a reload', JSON.stringify(again) === JSON.stringify(shown),
        `${again.length} lines`);

  // The wrap toggle is remembered across a reload.
  await page.click('#wrap');
  check('wrap off', await page.evaluate(() => document.body.classList.contains('nowrap')));
  await page.reload();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  check('wrap stays off after a reload', await page.evaluate(
      () => document.body.classList.contains('nowrap') &&
            document.getElementById('wrap').getAttribute('aria-pressed') === 'false'));
  await page.click('#wrap');
  check('wrap on again', await page.evaluate(() => !document.body.classList.contains('nowrap')));

  // A link to a line scrolls to it and stops following.
  await page.goto(`${url}#L20`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForFunction(() => !document.getElementById('follow').hidden, null, { timeout: WAIT });
  check('a #L link pauses following', true);
  await page.click('#follow');
  await settle(page);
  check('resume button hides again', await page.$eval('#follow', (b) => b.hidden));
}

// Every basic colour, a sample of the 256 and some truecolours, on the page background
// and on their own backgrounds, with inverse, faint and strikethrough; then links.
async function paletteStream(page, base) {
  const esc = (codes, text) => `\x1b[${codes}m${text}\x1b[0m`;
  const out = [];
  const basic = [];
  for (let c = 30; c <= 37; c++) basic.push(esc(c, `fg${c}`), esc(c + 60, `fg${c + 60}`));
  out.push(basic.join(' '));
  for (const [f, b] of [[30, 40], [37, 47], [34, 44], [31, 41], [33, 43], [97, 107], [90, 100], [35, 42]]) {
    out.push(`${esc(`${f};${b}`, `on${f}/${b}`)} ${esc(b, `default on ${b}`)}`);
  }
  const sample = [];
  for (let n = 0; n < 256; n += 3) sample.push(n);
  for (let n = 232; n <= 240; n++) sample.push(n);
  for (const n of [16, 17, 18, 19, 52, 53, 88, 89, 124]) sample.push(n);
  out.push(sample.map((n) => esc(`38;5;${n}`, `c${n}`)).join(' '));
  out.push(sample.filter((n) => n % 2 === 0).map((n) => esc(`48;5;${n}`, `b${n}`)).join(' '));
  out.push(sample.filter((n) => n % 4 === 0).map((n) => esc(`38:5:${n};48;5;${255 - n}`, `x${n}`)).join(' '));
  out.push(`${esc('38;2;0;0;80', 'navy')} ${esc('38;2;20;22;26', 'invisible')} ${esc('48;2;255;255;255', 'on white')} ${esc('38:2::200:30:30', 'colon red')} ${esc('38;2;200;30;30', 'semicolon red')}`);
  out.push(`${esc('7', 'inverse')} ${esc('7;31', 'inverse red')} ${esc('2', 'faint')} ${esc('2;34', 'faint blue')} ${esc('9', 'struck')} ${esc('37', 'white37')} ${esc('97', 'white97')}`);
  out.push('see https://example.com/path?q=1. and (https://example.org/x) javascript:alert(1) ftp://example.net/f');
  out.push('\x1b[31mred carries over');
  out.push('to the next line\x1b[0m plain');
  const stream = await createStream(base, 'palette');
  await uploadAll(base, stream, `${out.join('\n')}\n`);

  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L17', { timeout: WAIT });
  await page.screenshot({ path: join(outputDir, 'viewer-palette-dark.png') });
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    await settle(page);
    const [ratio, text, fg, bg] = await lowestContrast(page);
    check(`every colour reads at 4.5:1 or more (${scheme})`, ratio >= 4.5,
          `${ratio.toFixed(2)} for "${text}" (${fg} on ${bg})`);
  }
  await page.screenshot({ path: join(outputDir, 'viewer-palette-light.png') });
  await page.emulateMedia({ colorScheme: 'dark' });
  await settle(page);

  const style = (text) => page.$$eval('#rows .text span', (spans, t) => {
    const span = spans.find((s) => s.textContent === t);
    if (!span) return null;
    const css = getComputedStyle(span);
    return { color: css.color, background: css.backgroundColor, decoration: css.textDecorationLine };
  }, text);
  const page_ = await page.evaluate(() => {
    const css = getComputedStyle(document.body);
    return { color: css.color, background: css.backgroundColor };
  });
  const inverse = await style('inverse');
  check('inverse swaps the colours', inverse && inverse.background === page_.color &&
        inverse.color === page_.background, JSON.stringify(inverse));
  const struck = await style('struck');
  check('strikethrough', struck && struck.decoration.includes('line-through'), JSON.stringify(struck));
  const faint = await style('faint');
  check('faint is dimmer than the default', faint && faint.color !== page_.color, JSON.stringify(faint));
  const [w37, w97] = [await style('white37'), await style('white97')];
  check('37 is not as bright as 97', w37 && w97 && w37.color !== w97.color);
  const [colon, semicolon] = [await style('colon red'), await style('semicolon red')];
  check('colon-separated truecolour', colon && colon.color === semicolon.color && colon.color !== page_.color,
        JSON.stringify([colon, semicolon]));
  const carried = await page.$eval('#L17 .text span', (s) => [s.textContent, getComputedStyle(s).color]);
  check('a colour carries over to the next line', carried[0] === 'to the next line' &&
        carried[1] === (await page.$eval('#L16 .text span', (s) => getComputedStyle(s).color)));

  const links = await page.$$eval('#L15 a.link', (as) => as.map((a) => [a.getAttribute('href'), a.rel, a.textContent]));
  check('http and https addresses are links, without trailing punctuation', JSON.stringify(links) ===
        JSON.stringify([['https://example.com/path?q=1', 'noopener noreferrer', 'https://example.com/path?q=1'],
                        ['https://example.org/x', 'noopener noreferrer', 'https://example.org/x']]),
        JSON.stringify(links));
  check('the line keeps its text around links', (await page.textContent('#L15 .text')) ===
        'see https://example.com/path?q=1. and (https://example.org/x) javascript:alert(1) ftp://example.net/f');
}

// Deep links to a line and to a range, and ranges picked with shift-click.
async function deepLinks(page, base) {
  const stream = await createStream(base, 'rows');
  const text = Array.from({ length: 300 }, (_, i) => `row ${i + 1}`).join('\n');
  await uploadAll(base, stream, `${text}\n`);
  const url = `${base}/s/${stream.id}`;

  await page.goto(`${url}#L120`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L120.mark', { timeout: WAIT });
  await settle(page);
  check('#L120 is highlighted and on screen', await inView(page, '#L120') &&
        (await page.$$('#rows .line.mark')).length === 1);

  await page.goto(`${url}#L120-L140`);
  await page.waitForFunction(() => document.querySelectorAll('#rows .line.mark').length === 21, null,
                             { timeout: WAIT });
  await settle(page);
  check('#L120-L140 highlights the range on screen', await inView(page, '#L120') && await inView(page, '#L140'));
  const marked = await page.$$eval('#rows .line.mark', (ls) => ls.map((l) => l.id));
  check('exactly those lines', marked[0] === 'L120' && marked[20] === 'L140', marked.join(','));

  await page.click('#L125 a.num');
  check('a click picks one line', await page.evaluate(() => location.hash) === '#L125');
  await page.click('#L129 a.num', { modifiers: ['Shift'] });
  await settle(page);
  const hash = await page.evaluate(() => location.hash);
  const picked = await page.$$eval('#rows .line.mark', (ls) => ls.map((l) => l.id).join(','));
  check('shift-click picks a range and updates the address', hash === '#L125-L129' &&
        picked === 'L125,L126,L127,L128,L129', `${hash} ${picked}`);
  await page.click('#L122 a.num', { modifiers: ['Shift'] });
  check('shift-click above the first line', await page.evaluate(() => location.hash) === '#L122-L125');
}

// A log far longer than what is rendered, and taller than the page is made (its scroll
// range is then scaled): the page stays small, and search and filter find lines that
// are not in it.
async function longLog(page, base) {
  const count = 250000;
  const stream = await createStream(base, 'long');
  const parts = [];
  for (let i = 1; i <= count; i++) parts.push(`entry ${i} ${i % 50000 === 7 ? 'Needle-X here' : 'filler text'}`);
  await uploadAll(base, stream, `${parts.join('\n')}\n`);

  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector(`#L${count}`, { timeout: WAIT });
  await settle(page);
  check('the last of 250k lines is on screen', await inView(page, `#L${count}`));
  const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
  check('the page holds a bounded number of nodes', nodes < 2500, `${nodes} nodes`);
  const overlap = await page.$eval(`#L${count}`, (line) =>
    line.querySelector('.num').getBoundingClientRect().right - line.querySelector('.text').getBoundingClientRect().left);
  check('the number column is wide enough for 6 digits', overlap <= 0, `${overlap}px overlap`);
  const topNumber = () => page.evaluate(() => {
    const below = document.getElementById('bar').getBoundingClientRect().bottom;
    const line = [...document.querySelectorAll('#rows .line')].find((l) => l.getBoundingClientRect().bottom > below + 2);
    return Number(line.querySelector('.num').dataset.n);
  });
  const before = await topNumber();
  await page.keyboard.press('PageUp');
  await settle(page);
  const moved = before - await topNumber();
  check('Page Up moves a screenful, however tall the log', moved >= 25 && moved <= 40, `${moved} lines`);

  const count_ = () => page.textContent('#find-count');
  await page.keyboard.press('/');
  check('/ opens the search box', await page.evaluate(() => document.activeElement.id === 'find-text'));
  await page.keyboard.type('needle-x');
  await page.waitForFunction(() => document.getElementById('find-count').textContent.endsWith(' of 5'),
                             null, { timeout: WAIT });
  check('five hits, case ignored', (await count_()) === '1 of 5', await count_());
  await page.waitForSelector('#L7 mark.hit.current', { timeout: WAIT });
  check('the first hit, far from the end, is shown', await inView(page, '#L7'));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#L50007 mark.hit.current', { timeout: WAIT });
  check('Enter goes to the next hit', (await count_()) === '2 of 5' && await inView(page, '#L50007'));
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.press('Shift+Enter');
  await page.waitForSelector('#L200007 mark.hit.current', { timeout: WAIT });
  check('Shift+Enter goes back, round the start', (await count_()) === '5 of 5' && await inView(page, '#L200007'));

  await page.check('#find-case');
  await page.waitForFunction(() => document.getElementById('find-count').textContent === 'no match',
                             null, { timeout: WAIT });
  check('matching case finds none', true);
  await page.fill('#find-text', 'Needle-[X]');
  await page.waitForFunction(() => document.getElementById('find-count').textContent === 'no match',
                             null, { timeout: WAIT });
  await page.check('#find-regex');
  await page.waitForFunction(() => /of 5$/.test(document.getElementById('find-count').textContent),
                             null, { timeout: WAIT });
  check('a regular expression', true);
  await page.fill('#find-text', 'entry (');
  await page.waitForFunction(() => document.getElementById('find-count').textContent === 'bad pattern',
                             null, { timeout: WAIT });
  check('a bad regular expression is said to be one', true);

  await page.fill('#find-text', 'entry 1999\\d\\b');
  await page.check('#find-filter');
  await page.waitForFunction(() => /of 10$/.test(document.getElementById('find-count').textContent),
                             null, { timeout: WAIT });
  await settle(page);
  const filtered = await page.$$eval('#rows .line', (ls) => ls.map((l) => l.querySelector('.num').dataset.n));
  check('the filter shows only the matching lines, with their numbers',
        filtered.join(',') === '19990,19991,19992,19993,19994,19995,19996,19997,19998,19999', filtered.join(','));
  await page.uncheck('#find-filter');
  await settle(page);
  check('without the filter every line is back', (await page.$$('#rows .line')).length > 10);
  await page.screenshot({ path: join(outputDir, 'viewer-search.png') });
  await page.keyboard.press('Escape');
  // The marks go with the next frame: wait for the closed state rather than look at once.
  const closed = await page.waitForFunction(
    () => document.getElementById('find').hidden && !document.querySelector('#rows mark.hit'),
    null, { timeout: WAIT }).then(() => true, () => false);
  check('Escape closes the search', closed);
}

// Recorded output of programs that redraw the terminal (web/fixtures/record.sh): what the
// page shows is their last drawing, the same live, after a reload and in search.
const fixture = (name) => readFileSync(new URL(`fixtures/${name}`, import.meta.url));

async function terminalScreen(page, base) {
  const stream = await createStream(base, 'redraws');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  const bytes = Buffer.concat([fixture('progress-layers.log'), fixture('spinner.log')]);
  const upload = openUpload(base, stream);
  // Live, in pieces that cut sequences and lines anywhere.
  for (let at = 0; at < bytes.length; at += 7) {
    await upload.write(bytes.subarray(at, at + 7));
    if (at % 70 === 0) await sleep(5);
  }
  await upload.end();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  const want = ['Pulling build image', 'layer 1f2e: done', 'layer 9c0d: done', 'Image ready', 'resolving',
                'resolved 12 packages', 'counting'];
  const texts = () => page.$$eval('#rows .line .text', (spans) => spans.map((s) => s.textContent));
  await page.waitForFunction((n) => document.querySelectorAll('#rows .line').length === n, want.length,
                             { timeout: WAIT }).catch(() => {});
  const live = await texts();
  check('a redrawn progress display shows its last drawing', JSON.stringify(live) === JSON.stringify(want),
        JSON.stringify(live));
  const green = await page.$eval('#L2 .text span', (s) => [s.textContent, getComputedStyle(s).color]);
  check('in its colours', green[0] === 'done' && green[1] === 'rgb(86, 211, 100)', JSON.stringify(green));
  await page.screenshot({ path: join(outputDir, 'viewer-progress.png') });
  await page.reload();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector(`#L${want.length}`, { timeout: WAIT });
  check('the same after a reload', JSON.stringify(await texts()) === JSON.stringify(live));
  await page.keyboard.press('/');
  await page.keyboard.type('waiting');
  await page.waitForFunction(() => document.getElementById('find-count').textContent === 'no match',
                             null, { timeout: WAIT }).catch(() => {});
  check('search finds nothing that was drawn over', (await page.textContent('#find-count')) === 'no match',
        await page.textContent('#find-count'));
  await page.fill('#find-text', 'done');
  await page.waitForFunction(() => document.getElementById('find-count').textContent.endsWith(' of 2'),
                             null, { timeout: WAIT }).catch(() => {});
  check('and finds what is shown', (await page.textContent('#find-count')) === '1 of 2',
        await page.textContent('#find-count'));
  await page.keyboard.press('Escape');

  const above = await createStream(base, 'above');
  await uploadAll(base, above, fixture('above-window.log'));
  await page.goto(`${base}/s/${above.id}#L52`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L52.mark', { timeout: WAIT });
  const around = await page.evaluate(() => [51, 52, 53].map((n) => document.querySelector(`#L${n} .text`)?.textContent));
  check('a redraw above the window stops at its top', JSON.stringify(around) ===
        JSON.stringify(['line 51', 'redrawn at the top', 'line 53']), JSON.stringify(around));
  await page.goto(`${base}/s/${above.id}#L151`);
  await page.waitForSelector('#L151.mark', { timeout: WAIT });
  check('and the cursor it saved is where output goes on',
        (await page.textContent('#L151 .text')) === 'after the redraw' && (await page.$('#L152')) === null);

  const links = await createStream(base, 'hyperlinks');
  await uploadAll(base, links, fixture('hyperlinks.log'));
  await page.goto(`${base}/s/${links.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L4', { timeout: WAIT });
  const found = await page.evaluate(() => [1, 2, 3, 4].map((n) => ({
    text: document.querySelector(`#L${n} .text`).textContent,
    links: [...document.querySelectorAll(`#L${n} a.link`)].map((a) => [a.textContent, a.getAttribute('href'), a.rel]),
  })));
  const rel = 'noopener noreferrer';
  check('hyperlinks of the output are links', JSON.stringify(found.map((l) => l.links)) === JSON.stringify([
    [['the manual', 'https://example.com/docs', rel]], [['the team', 'mailto:dev@example.com', rel]],
    [['green link', 'http://example.org/', rel]], []]), JSON.stringify(found));
  check('a refused scheme keeps its text', found[3].text === 'refused script file ftp', found[3].text);
}

// A build log with sections of GitLab, GitHub and Buildkite, nested (web/fixtures): the
// headers show their titles and durations, folded as the markers say; the markers never
// show; search and a line's address open the sections around a line.
async function buildSections(page, base) {
  const stream = await createStream(base, 'sections');
  await uploadAll(base, stream, fixture('build-log.log'));
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L23', { timeout: WAIT });
  const numbers = () => page.$$eval('#rows .line', (ls) => ls.map((l) => Number(l.querySelector('.num').dataset.n)));
  check('folded sections hide their lines, and the markers theirs',
        JSON.stringify(await numbers()) === JSON.stringify([1, 2, 10, 11, 14, 15, 19, 20, 23]),
        JSON.stringify(await numbers()));
  const headers = await page.$$eval('#rows .line.section', (ls) => ls.map((l) => [
    l.querySelector('.num').dataset.n, l.querySelector('.text').textContent, l.querySelector('.meta').textContent,
    l.querySelector('.fold').getAttribute('aria-expanded')]));
  // GitLab's sections take their durations from their markers; the others from their
  // lines' arrival, which an upload of the whole log at once makes a moment: left out here.
  for (const header of headers.slice(2)) header[2] = header[2].replace(/( · )?[0-9.]+s$/, '');
  check('each header shows its title, its size when folded and its duration once ended',
        JSON.stringify(headers) === JSON.stringify([
          ['2', 'Preparing the environment', '5 lines · 1m 05s', 'false'], ['10', 'Running tests', '2m 05s', 'true'],
          ['11', 'unit tests', '2 lines', 'false'], ['14', 'integration tests', '', 'true'],
          ['15', 'database', '2 lines', 'false'], ['20', 'teardown', '1 line', 'false']]), JSON.stringify(headers));
  check('no marker text is shown', !/::|section_|---|\+\+\+|~~~/.test(await page.textContent('#rows')));
  await page.screenshot({ path: join(outputDir, 'viewer-sections.png') });

  await page.click('#L2 .fold');
  await page.waitForSelector('#L3', { timeout: WAIT });
  check('a click opens a section', JSON.stringify((await numbers()).slice(0, 6)) === JSON.stringify([1, 2, 3, 4, 5, 10]),
        JSON.stringify(await numbers()));
  await page.click('#L2 .text');
  await page.waitForFunction(() => !document.getElementById('L3'), null, { timeout: WAIT });
  check('and folds it again', (await page.$('#L3')) === null);
  check('folding in a log that fits the screen leaves nothing to follow', await page.isHidden('#follow'));

  await page.keyboard.press('/');
  await page.keyboard.type('needle');
  await page.waitForSelector('#L17 mark.hit.current', { timeout: WAIT });
  check('search finds a line in folded sections and opens them', await inView(page, '#L17 mark.hit.current') &&
        (await page.getAttribute('#L15 .fold', 'aria-expanded')) === 'true');
  await page.keyboard.press('Escape');

  await page.goto(`${base}/s/${stream.id}#L6`);
  await page.waitForSelector('#L6.mark', { timeout: WAIT });
  check('a line\'s address opens the sections around it', await inView(page, '#L6') &&
        (await page.$('#L7')) !== null && (await page.$('#L8')) === null);
}

// A log with errors and warnings far apart: marks in the gutter where they are, and the
// buttons go to each error in turn, showing the message of GitHub's commands.
async function errorLines(page, base) {
  const count = 3000;
  const errors = { 100: '::error file=src/app.js,line=3::Missing semicolon', 1500: 'FAILED tests/test_io.py::test_read',
                   2900: 'fatal: not a git repository' };
  const warnings = { 800: '::warning::deprecated call' };
  const parts = [];
  for (let n = 1; n <= count; n++) parts.push(errors[n] || warnings[n] || `step ${n} fine`);
  const stream = await createStream(base, 'errors');
  await uploadAll(base, stream, `${parts.join('\n')}\n`);
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector(`#L${count}`, { timeout: WAIT });
  await settle(page);

  // The gutter's pixel rows with a mark of each colour, as fractions of its height.
  const marks = await page.evaluate(() => {
    const canvas = document.getElementById('gutter');
    const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    const css = getComputedStyle(document.documentElement);
    const rgb = (name) => {
      const probe = document.createElement('span');
      probe.style.color = css.getPropertyValue(name);
      document.body.append(probe);
      const m = getComputedStyle(probe).color.match(/\d+/g).map(Number);
      probe.remove();
      return m;
    };
    const colours = { error: rgb('--error-mark'), warning: rgb('--warning-mark') };
    const found = { error: [], warning: [] };
    for (let y = 0; y < height; y++) {
      const at = (y * width + Math.floor(width / 2)) * 4;
      for (const [kind, [r, g, b]] of Object.entries(colours)) {
        if (data[at + 3] > 0 && Math.abs(data[at] - r) + Math.abs(data[at + 1] - g) + Math.abs(data[at + 2] - b) < 12) {
          found[kind].push(y / height);
        }
      }
    }
    return found;
  });
  const near = (fractions, lines) => lines.every((n) => fractions.some((f) => Math.abs(f - (n - 1) / count) < 0.01)) &&
    fractions.every((f) => lines.some((n) => Math.abs(f - (n - 1) / count) < 0.01));
  check('the gutter marks each error and warning where it is in the log',
        near(marks.error, [100, 1500, 2900]) && near(marks.warning, [800]), JSON.stringify(marks));

  const buttons = await page.evaluate(() => ['error-first', 'error-next'].map((id) => {
    const b = document.getElementById(id);
    return [b.getAttribute('aria-label'), b.disabled];
  }));
  check('at the end there is a first error but no next one',
        JSON.stringify(buttons) === JSON.stringify([['first error', false], ['next error', true]]), JSON.stringify(buttons));
  await page.click('#error-first');
  await page.waitForSelector('#L100.error.focus', { timeout: WAIT });
  check('"first error" goes to the first error and shows its message',
        await inView(page, '#L100') && (await page.textContent('#L100 .text')) === 'Missing semicolon' &&
        (await page.getAttribute('#L100', 'title')) === 'file=src/app.js, line=3');
  // From the keyboard: the button takes the focus and Enter presses it.
  await page.focus('#error-next');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#L1500.error.focus', { timeout: WAIT });
  check('"next error" goes to the next one, from the keyboard too', await inView(page, '#L1500'));
  await page.keyboard.press('Enter');
  await page.waitForSelector('#L2900.error.focus', { timeout: WAIT });
  check('and to the last', await inView(page, '#L2900') && (await page.$('#L1500.focus')) === null);
  await page.waitForFunction(() => document.getElementById('error-next').disabled, null, { timeout: WAIT })
    .then(() => check('after the last error "next error" is disabled', true),
          () => check('after the last error "next error" is disabled', false));
  await page.evaluate(() => {
    location.hash = '#L800';
  });
  const warning = await page.waitForSelector('#L800.warning', { timeout: WAIT }).then(() => true, () => false);
  check('a warning is marked as one', warning && (await page.textContent('#L800 .text')) === 'deprecated call');
  await page.screenshot({ path: join(outputDir, 'viewer-errors.png') });
}

// The end of a stream, told by a notification when the tab is hidden: the browser's
// Notification and the tab's visibility are stood in for by the page's first script.
async function endNotification(_, base) {
  const page = await page0.context().newPage();
  await page.addInitScript(() => {
    window.shownNotices = [];
    window.tabHidden = false;
    class Notification {
      constructor(title, options) {
        window.shownNotices.push({ title, body: options.body });
      }

      close() {}

      // The permission lasts as long as the tab, as the browser's would.
      static requestPermission() {
        sessionStorage.setItem('permission', 'granted');
        Notification.permission = 'granted';
        return Promise.resolve('granted');
      }
    }
    Notification.permission = sessionStorage.getItem('permission') || 'default';
    window.Notification = Notification;
    Object.defineProperty(document, 'visibilityState', { get: () => (window.tabHidden ? 'hidden' : 'visible') });
  });
  try {
    const run = async (title, end) => {
      const stream = await createStream(base, title);
      await fetch(`${base}/s/${stream.id}?keepopen=1`, {
        method: 'PUT', body: 'working\n', headers: { 'X-Ruxo-Key': stream.key }, signal: AbortSignal.timeout(WAIT),
      });
      await page.goto(`${base}/s/${stream.id}`);
      await page.waitForSelector('#L1', { timeout: WAIT });
      return async (hidden) => {
        await page.evaluate((h) => {
          window.tabHidden = h;
        }, hidden);
        await fetch(`${base}/s/${stream.id}/end`, {
          method: 'POST', body: JSON.stringify(end), headers: { 'X-Ruxo-Key': stream.key }, signal: AbortSignal.timeout(WAIT),
        });
        await page.waitForSelector('#state:not(.live):not(.connecting)', { timeout: WAIT });
        return page.evaluate(() => window.shownNotices);
      };
    };
    let finish = await run('notified build', { exit: 3, reason: 'eof' });
    check('the notify button is offered, not pressed', await page.isVisible('#notify') &&
          (await page.getAttribute('#notify', 'aria-pressed')) === 'false');
    await page.click('#notify');
    await page.waitForSelector('#notify[aria-pressed="true"]', { timeout: WAIT });
    let notices = await finish(true);
    check('a hidden tab is told the title and the exit code',
          JSON.stringify(notices) === JSON.stringify([{ title: 'notified build', body: 'exit 3' }]), JSON.stringify(notices));
    // The choice is kept for the next page; a visible tab is not told.
    finish = await run('watched', { exit: 0, reason: 'eof' });
    check('the choice is kept', (await page.getAttribute('#notify', 'aria-pressed')) === 'true');
    notices = await finish(false);
    check('a visible tab is not told', notices.length === 0, JSON.stringify(notices));
    finish = await run('cut short', { reason: 'interrupted' });
    notices = await finish(true);
    check('an interrupted stream is told as such',
          JSON.stringify(notices) === JSON.stringify([{ title: 'cut short', body: 'interrupted' }]), JSON.stringify(notices));
  } finally {
    await page.close();
  }
}

// The page's head preloads every module the viewer imports, within the page's
// Content-Security-Policy: each module is fetched once, from a preload link.
async function preloadedModules(page, base) {
  const stream = await createStream(base, 'preload');
  await uploadAll(base, stream, 'one\ntwo\n');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L2', { timeout: WAIT });
  const seen = await page.evaluate(() => ({
    preloaded: [...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => new URL(l.href).pathname),
    fetched: performance.getEntriesByType('resource').filter((e) => e.name.endsWith('.js'))
      .map((e) => new URL(e.name).pathname),
    violations: window.cspViolations,
  }));
  const unique = [...new Set(seen.fetched)];
  check('every module the page fetched was preloaded, once each',
        seen.preloaded.length >= 9 && unique.length === seen.fetched.length &&
        unique.every((p) => seen.preloaded.includes(p)) && seen.preloaded.every((p) => unique.includes(p)),
        JSON.stringify(seen));
  check('no Content-Security-Policy violation', Array.isArray(seen.violations) && seen.violations.length === 0,
        JSON.stringify(seen.violations));
  const response = await fetch(`${base}/s/${stream.id}`, { signal: AbortSignal.timeout(WAIT) });
  await response.text();
  check('the page is served with its policy', /script-src 'self'/.test(response.headers.get('content-security-policy') || ''));
}

// A tab that holds a small window of the log (the page's `window` parameter): the
// oldest lines' text is dropped, yet their numbers, addresses and search hits stay right,
// their text fetched again by byte range; bytes the server no longer has show as a gap.
async function boundedWindow(page, base) {
  const count = 6000;
  const text = (n) => (n === 50 ? 'needle-seventeen here' : n % 500 === 0 ? `\x1b[32mgreen ${n}\x1b[0m` : `kept line ${n} ${'é'.repeat(n % 9)}`);
  const plainText = (n) => text(n).replace(/\x1b\[[0-9;]*m/g, '');
  const parts = [];
  for (let n = 1; n <= count; n++) parts.push(text(n));
  const body = `${parts.join('\n')}\n`;
  const stream = await createStream(base, 'window');
  await uploadAll(base, stream, body);
  const proxy = await startProxy(new URL(base));
  try {
    const url = `${proxy.base}/s/${stream.id}?window=20000`;
    await page.goto(url);
    await page.waitForSelector('#state.ended', { timeout: WAIT });
    await page.waitForSelector(`#L${count}`, { timeout: WAIT });
    await settle(page);
    check('the end of the log is shown from what the tab holds', proxy.ranges === 0 &&
          (await page.textContent(`#L${count} .text`)) === plainText(count), `${proxy.ranges} ranges asked for`);
    const height = await page.evaluate(() => document.getElementById('log').offsetHeight);

    await page.evaluate(() => {
      location.hash = '#L1000';
    });
    await page.waitForFunction(() => document.querySelector('#L1000 .text')?.textContent === 'green 1000', null,
                               { timeout: WAIT }).catch(() => {});
    const line = await page.$eval('#L1000', (l) => ({ text: l.querySelector('.text').textContent,
                                                         colour: getComputedStyle(l.querySelector('.text span') || l).color }));
    check('a dropped line comes back by its address, with its colour', line.text === 'green 1000' &&
          line.colour !== (await page.$eval('#L999 .text', (t) => getComputedStyle(t).color)) && proxy.ranges > 0,
          JSON.stringify(line));
    check('and its neighbours, numbered as before', (await page.textContent('#L999 .text')) === plainText(999) &&
          (await page.textContent('#L1001 .text')) === plainText(1001));
    check('the log is as tall as before', await page.evaluate(() => document.getElementById('log').offsetHeight) === height);

    await page.keyboard.press('/');
    await page.keyboard.type('needle-seventeen');
    await page.waitForSelector('#L50 mark.hit.current', { timeout: WAIT }).catch(() => {});
    check('search finds a dropped line', (await page.textContent('#find-count')) === '1 of 1' &&
          await inView(page, '#L50 mark.hit.current'), await page.textContent('#find-count'));
    await page.keyboard.press('Escape');

    // The server keeps the last half of the bytes only.
    proxy.rawStart = Buffer.byteLength(body) / 2;
    await page.goto(url);
    await page.waitForSelector('#state.ended', { timeout: WAIT });
    await page.waitForSelector(`#L${count}`, { timeout: WAIT });
    await page.evaluate(() => {
      location.hash = '#L10';
    });
    await page.waitForSelector('#L10.gone', { timeout: WAIT }).catch(() => {});
    const gone = await page.$eval('#L10', (l) => ({ gone: l.classList.contains('gone'), title: l.title }));
    check('lines the server no longer has show as a gap, keeping their numbers',
          gone.gone && /bytes of earlier output are no longer kept/.test(gone.title), JSON.stringify(gone));
    await page.evaluate(() => {
      location.hash = '#L5200';
    });
    await page.waitForFunction((t) => document.querySelector('#L5200 .text')?.textContent === t, plainText(5200),
                               { timeout: WAIT }).then(() => true, () => false)
      .then((ok) => check('lines the server still has come back', ok));
  } finally {
    await proxy.close();
  }
}

// Output made to stall the page: an address followed by 150,000 closing brackets, a line
// of a million colour changes, and an address disguised by bidirectional controls. A
// stall meter in the page (long tasks and gaps between frames) gives the longest the main
// thread was blocked while they arrive and while the page is laid out again; the bound
// is generous, as a loaded machine is slow, but far below the tens of seconds that work
// growing with the square of a line takes.
const STALL_BOUND_MS = 5000;

const stallMeter = () => {
  window.stalls = { longest: 0 };
  const note = (ms) => {
    window.stalls.longest = Math.max(window.stalls.longest, ms);
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) note(entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  let last = performance.now();
  const look = (now) => {
    note(now - last);
    last = now;
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
};

async function longestStall(page, action) {
  await page.evaluate(() => {
    window.stalls.longest = 0;
  });
  await action();
  await settle(page);
  await settle(page);
  return page.evaluate(() => window.stalls.longest);
}

async function hostileLines(page, base) {
  const brackets = 150_000;
  const colours = 1_000_000;
  const colourLine = `${Array.from({ length: colours }, (_, i) => `\x1b[${31 + (i % 7)}mx`).join('')} colours-end`;
  const bidi = '\u202ehttps://evil.example/\u202dhttps://good.example.com\u202c';
  const text = [`see http://a.example/${')'.repeat(brackets)}`, `see http://b.example/${']'.repeat(brackets)}`,
                colourLine, bidi, 'after'].join('\n');
  const stream = await createStream(base, 'hostile');
  await page.addInitScript(stallMeter);
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  const upload = openUpload(base, stream);

  const arriving = await longestStall(page, async () => {
    await upload.write(`${text}\n`);
    await page.waitForSelector('#L5', { timeout: WAIT });
  });
  check('lines made to stall the page do not block it while they arrive', arriving < STALL_BOUND_MS,
        `blocked for ${arriving.toFixed(0)} ms`);
  await upload.end();
  await page.waitForSelector('#state.ended', { timeout: WAIT });

  const resizing = await longestStall(page, async () => {
    for (const width of [700, 1300, 1000]) {
      await page.setViewportSize({ width, height: 700 });
      await settle(page);
    }
  });
  check('nor while the page is laid out again', resizing < STALL_BOUND_MS, `blocked for ${resizing.toFixed(0)} ms`);

  const shown = [];
  for (const n of [1, 2, 3]) {
    await page.evaluate((at) => {
      location.hash = `#L${at}`;
    }, n);
    await page.waitForSelector(`#L${n}.mark`, { timeout: WAIT });
    shown.push(await page.$eval(`#L${n} .text`, (line) => ({
      length: line.textContent.length, spans: line.querySelectorAll('span').length,
      links: [...line.querySelectorAll('a.link')].map((a) => a.getAttribute('href')),
      more: line.querySelector('button.slice')?.textContent,
    })));
  }
  check('a long line is in the page a slice at a time', shown.every((l) => l.length < 12_000 && l.more),
        JSON.stringify(shown));
  check('its address stops before the brackets', shown[0].links.join() === 'http://a.example/' &&
        shown[1].links.join() === 'http://b.example/', JSON.stringify(shown));
  check('a million colour changes make a bounded number of spans', shown[2].spans <= 4000,
        `${shown[2].spans} spans`);

  await page.evaluate(() => {
    location.hash = '#L1';
  });
  await page.waitForSelector('#L1.mark', { timeout: WAIT });
  await page.click('#L1 button.slice');
  await settle(page);
  const second = await page.evaluate(() => {
    const line = document.querySelector('#L1 .text');
    return [line.querySelector('a.link'), [...line.querySelectorAll('button.slice')].map((b) => b.textContent)];
  });
  check('the next slice of a long line shows on asking', second[0] === null && second[1].length === 2 &&
        second[1][0].startsWith('…'), JSON.stringify(second));

  const searching = await longestStall(page, async () => {
    await page.keyboard.press('/');
    await page.keyboard.type('colours-end');
    await page.waitForSelector('#L3 mark.hit.current', { timeout: WAIT });
  });
  check('the end of a long line is found, and its slice shown', await inView(page, '#L3 mark.hit.current'));
  check('nor while searching', searching < STALL_BOUND_MS, `blocked for ${searching.toFixed(0)} ms`);
  const brackets_ = await longestStall(page, async () => {
    await page.fill('#find-text', '))');
    await page.waitForFunction((n) => document.getElementById('find-count').textContent.endsWith(` of ${n}`),
                               brackets / 2, { timeout: WAIT });
  });
  check('nor while marking a line full of hits', brackets_ < STALL_BOUND_MS, `blocked for ${brackets_.toFixed(0)} ms`);
  await page.keyboard.press('Escape');
  console.log(`     longest block: ${[arriving, resizing, searching, brackets_].map((ms) => ms.toFixed(0)).join(', ')} ms`);

  await page.evaluate(() => {
    location.hash = '#L4';
  });
  await page.waitForSelector('#L4.mark', { timeout: WAIT });
  const disguised = await page.$eval('#L4 .text', (line) => ({
    text: line.textContent,
    controls: /[\u202a-\u202e\u2066-\u2069]/.test(line.textContent),
    links: [...line.querySelectorAll('a.link')].map((a) => [a.textContent, a.href]),
  }));
  check('bidirectional controls show as escapes', !disguised.controls &&
        disguised.text === '<U+202E>https://evil.example/<U+202D>https://good.example.com<U+202C>',
        JSON.stringify(disguised));
  check('a link goes where its text says', disguised.links.length === 2 &&
        disguised.links.every(([shownText, href]) => new URL(shownText).href === href), JSON.stringify(disguised));

  const raw = await (await fetch(`${base}/s/${stream.id}/raw`, { signal: AbortSignal.timeout(WAIT) })).text();
  check('the raw text keeps every line whole', raw === `${text}\n`, `${raw.length} characters`);
}

// Through a proxy that answers 502 for a few seconds mid-stream, then lets the stream
// through: the page keeps retrying and ends with every line, once.
async function reconnect(page, base) {
  const proxy = await startProxy(new URL(base));
  try {
    const count = 3000;
    const stream = await createStream(base, 'flaky');
    const upload = openUpload(base, stream);
    await page.goto(`${proxy.base}/s/${stream.id}`);
    await page.waitForSelector('#state.live', { timeout: WAIT });
    const states = new Set();
    const watch = setInterval(() => page.textContent('#state').then((s) => states.add(s), () => {}), 100);
    for (let i = 1; i <= count; i++) {
      await upload.write(`flaky line ${i}\n`);
      if (i % 100 === 0) await sleep(40);
      if (i === 800) proxy.fail('502');
      if (i === 1000) {
        await page.waitForSelector('#state.connecting', { timeout: WAIT });
        check('a 502 leaves the page reconnecting', (await page.textContent('#state')) === 'reconnecting');
        await sleep(3000);
        proxy.fail('pass');
      }
    }
    await upload.end();
    await page.waitForSelector('#state.ended', { timeout: WAIT });
    clearInterval(watch);
    check('the proxy did answer 502', proxy.requests[502] > 0, JSON.stringify(proxy.requests));
    check('never unavailable on a 502', !states.has('unavailable'), [...states].join(','));
    const lines = await collectLines(page);
    const wrong = lines.filter(([n, text], i) => n !== i + 1 || text !== `flaky line ${n}`);
    check('every line present once, in order', lines.length === count && wrong.length === 0,
          `${lines.length} lines, first wrong ${JSON.stringify(wrong[0])}`);

    // A stream that is gone: unavailable, and the clock stops.
    proxy.fail('410');
    await page.reload();
    await page.waitForSelector('#state.gone', { timeout: WAIT });
    check('410 makes the page unavailable', (await page.textContent('#state')) === 'unavailable' &&
          (await page.title()) === '⊘ unavailable · flaky', await page.title());
    const elapsed = await page.textContent('#elapsed');
    await sleep(1200);
    check('the clock stops when the stream is gone', (await page.textContent('#elapsed')) === elapsed);
  } finally {
    await proxy.close();
  }
}

async function emptyStream(page, base) {
  const stream = await createStream(base, 'quiet');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  check('an empty stream waits for output', (await page.textContent('#empty')) === 'waiting for output…');
  await uploadAll(base, stream, '');
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  check('an ended empty stream has no output', (await page.textContent('#empty')) === 'no output' &&
        (await page.title()) === '✔ ended · quiet', await page.title());
}

// A stream its owner takes down while the page shows it: what the page showed goes, and
// the page says the stream was removed; opened again, the page says so too.
async function removedStream(page, base) {
  const stream = await createStream(base, 'pasted a secret');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  const put = await fetch(`${base}/s/${stream.id}?keepopen=1`, {
    method: 'PUT', body: 'the password is hunter2\n', headers: { 'X-Ruxo-Key': stream.key },
    signal: AbortSignal.timeout(WAIT),
  });
  check('the output is uploaded, the stream kept open', put.status === 200, String(put.status));
  await page.waitForFunction(() => document.body.innerText.includes('hunter2'), null, { timeout: WAIT });
  const answer = await fetch(`${base}/s/${stream.id}`, {
    method: 'DELETE', headers: { 'X-Ruxo-Key': stream.key }, signal: AbortSignal.timeout(WAIT),
  });
  check('the owner takes the stream down', answer.status === 204, String(answer.status));
  await page.waitForSelector('#state.gone', { timeout: WAIT });
  check('the page says the stream was removed', (await page.textContent('#state')) === 'removed' &&
        (await page.textContent('#empty')) === 'This stream was removed.' &&
        (await page.title()) === '⊘ removed · pasted a secret', await page.title());
  const shown = await page.evaluate(() => document.body.innerText);
  check('nothing of the output is left on the page', !shown.includes('hunter2'), shown);
  const reopened = await page.goto(`${base}/s/${stream.id}`);
  check('opened again, the page answers 410 and says it was removed',
        reopened.status() === 410 && (await page.textContent('body')).includes('stream was removed'),
        String(reopened.status()));
}

// Output arriving a byte at a time, cutting lines, UTF-8 sequences and colour sequences,
// shows as if it had come whole.
async function splitPieces(page, base) {
  const stream = await createStream(base, 'pieces');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  const text = 'héllo wörld ✓ 日本 😀\n\x1b[31mred\x1b[0m tail\nlast, unfinished';
  const bytes = Buffer.from(text);
  const upload = openUpload(base, stream);
  for (let i = 0; i < bytes.length; i++) {
    await upload.write(bytes.subarray(i, i + 1));
    await sleep(3);
  }
  await page.waitForFunction(() => document.querySelector('#L3 .text')?.textContent === 'last, unfinished',
                             null, { timeout: WAIT });
  check('an unfinished last line shows while live', true);
  await upload.end();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  const shown = await page.$$eval('#rows .line .text', (spans) => spans.map((s) => s.textContent));
  check('pieces cut anywhere join up', JSON.stringify(shown) ===
        JSON.stringify(['héllo wörld ✓ 日本 😀', 'red tail', 'last, unfinished']), JSON.stringify(shown));
  check('a colour cut in two still applies', await page.$eval('#L2 .text span', (s) => s.textContent === 'red'));
}

// When each line arrived: the server's page, its event feed made up by the proxy, live,
// with times in its events (`t`: [byte offset in the event, Unix ms] pairs). The header's
// button shows each line's local time, then its time since the stream began, in a gutter
// that copied text leaves out; the choice, and the times, are there again after a reload.
async function lineTimes(page, base) {
  const stream = await createStream(base, 'line times');
  const proxy = await startProxy(new URL(base));
  const sent = [];
  const feeds = new Set();
  proxy.events = (request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
    response.write(': feed\n\n');
    for (const event of sent) response.write(event);
    feeds.add(response);
    response.on('close', () => feeds.delete(response));
  };
  let offset = 0;
  const send = (text, t) => {
    const bytes = Buffer.from(text);
    offset += bytes.length;
    const event = `id: ${offset}\ndata: ${JSON.stringify({ b: bytes.toString('base64'), t })}\n\n`;
    sent.push(event);
    for (const feed of feeds) feed.write(event);
  };
  const timeOf = (n) => page.$eval(`#L${n}`, (line) => line.dataset.time ?? null);
  const waitTime = (n, text) => page.waitForFunction(([n, text]) => {
    const line = document.getElementById(`L${n}`);
    return line !== null && line.dataset.time === text;
  }, [n, text], { timeout: WAIT });
  try {
    await page.goto(`${proxy.base}/s/${stream.id}`);
    await page.waitForSelector('#state.live', { timeout: WAIT });
    const created = Number(await page.getAttribute('body', 'data-created'));
    check('line times start hidden', (await page.getAttribute('#times', 'aria-pressed')) === 'false');
    await page.focus('#times');
    await page.keyboard.press('Enter');
    check('the keyboard turns the times on', (await page.getAttribute('#times', 'aria-pressed')) === 'true');

    const T = created + 2000;
    send('first line\n', [[0, T]]);
    send('second line\n', [[0, T + 1500]]);
    await page.waitForSelector('#L2', { timeout: WAIT });
    const clock = [await timeOf(1), await timeOf(2)];
    const msOfDay = (text) => {
      const [h, m, rest] = text.split(':');
      return ((Number(h) * 60 + Number(m)) * 60 + Number(rest)) * 1000;
    };
    const day = 24 * 3600 * 1000;
    check('a line 1.5 s after another shows a local time 1.5 s later, live',
          clock.every((t) => /^\d\d:\d\d:\d\d\.\d{3}$/.test(t ?? '')) &&
          Math.round((msOfDay(clock[1]) - msOfDay(clock[0]) + day) % day) === 1500, JSON.stringify(clock));

    await page.keyboard.press('Enter');
    await waitTime(2, '+0:03.500');
    check('and 1.5 s later since the stream began', (await timeOf(1)) === '+0:02.000');

    // A line over two events has its first part's time; a group its duration by its lines.
    send('::group::timed group\ninside\n', [[0, T + 2000], [21, T + 2100]]);
    send('::endgroup::\nhalf a line, ', [[0, T + 3500], [13, T + 5000]]);
    send('the other half\n', [[0, T + 6000]]);
    await waitTime(6, '+0:07.000');
    const meta = await page.textContent('#L3 .meta');
    check('a group shows how long its lines took', meta === '1 line · 1.5s', meta);
    await page.screenshot({ path: join(outputDir, 'viewer-times.png') });

    const copied = await page.evaluate(() => {
      getSelection().selectAllChildren(document.getElementById('rows'));
      const text = String(getSelection());
      getSelection().removeAllRanges();
      return text;
    });
    const gutter = await page.$eval('#L1', (line) => getComputedStyle(line, '::before').content);
    check('the times are shown but never copied', gutter === '"+0:02.000"' && copied.includes('second line') &&
          !/\+0:0|\d\d:\d\d:\d\d\./.test(copied), JSON.stringify([gutter, copied]));

    await page.reload();
    await page.waitForSelector('#state.live', { timeout: WAIT });
    await waitTime(6, '+0:07.000');
    check('after a reload the times and the choice are the same',
          (await timeOf(1)) === '+0:02.000' && (await timeOf(2)) === '+0:03.500' &&
          (await page.getAttribute('#times', 'aria-pressed')) === 'true',
          JSON.stringify([await timeOf(1), await timeOf(2)]));

    await page.click('#times');
    await page.waitForFunction(() => document.getElementById('L1').dataset.time === undefined, null,
                               { timeout: WAIT });
    check('the third press hides the times', (await page.getAttribute('#times', 'aria-pressed')) === 'false');
  } finally {
    for (const feed of feeds) feed.end();
    await proxy.close();
    await uploadAll(base, stream, '');
  }
}

// Line times as the server itself takes them, in whichever store it keeps them: a line
// uploaded 1.5 s after another shows a time 1.5 s later, live and after a reload.
async function serverLineTimes(page, base) {
  const stream = await createStream(base, 'server times');
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  while ((await page.getAttribute('#times', 'aria-label')) !== 'line times: since the stream began') {
    await page.click('#times');
  }
  const upload = openUpload(base, stream);
  await upload.write('first line\n');
  await page.waitForSelector('#L1[data-time]', { timeout: WAIT });
  await sleep(1500);  // the time between the lines, which the check measures
  await upload.write('second line\n');
  await page.waitForSelector('#L2[data-time]', { timeout: WAIT });
  const since = (text) => {
    const [minutes, seconds] = (text ?? '').slice(1).split(':');
    return text && /^\+\d+:\d\d\.\d{3}$/.test(text) ? (Number(minutes) * 60 + Number(seconds)) * 1000 : NaN;
  };
  const times = () => page.evaluate(() => [1, 2].map((n) => document.getElementById(`L${n}`).dataset.time));
  // The server stamps each piece when it arrives; the bound above is a loaded machine's.
  const apart = (pair) => {
    const ms = since(pair[1]) - since(pair[0]);
    return ms >= 1490 && ms < 6000;
  };
  const live = await times();
  check('a line uploaded 1.5 s after another shows a time 1.5 s later', apart(live), JSON.stringify(live));
  await upload.end();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.reload();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L2[data-time]', { timeout: WAIT });
  const again = await times();
  check('and the same times after a reload', JSON.stringify(again) === JSON.stringify(live), JSON.stringify(again));
  await page.click('#times');
  await page.waitForFunction(() => document.getElementById('L1').dataset.time === undefined, null, { timeout: WAIT });
}

// A phone's width: the header is one row and a long word breaks without losing characters.
async function mobile(page, base) {
  const word = Array.from({ length: 60 }, (_, i) => `w${i}`).join('-').replace(/-/g, '_');
  const stream = await createStream(base, 'a rather long title for a phone screen to show whole');
  await uploadAll(base, stream, `short\n${word}\n\x1b[33m${word}\x1b[0m\nend\n`);
  await page.setViewportSize({ width: 390, height: 700 });
  await page.goto(`${base}/s/${stream.id}`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForSelector('#L4', { timeout: WAIT });
  const header = await page.evaluate(() => {
    const tops = [...document.querySelectorAll('#row > *')].filter((e) => !e.hidden)
      .map((e) => Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2));
    return { spread: Math.max(...tops) - Math.min(...tops), width: document.documentElement.scrollWidth };
  });
  check('the header is one row at 390 px', header.spread <= 4 && header.width <= 390, JSON.stringify(header));
  for (const n of [2, 3]) {
    const line = await page.$eval(`#L${n}`, (l) => {
      const text = l.querySelector('.text');
      return { text: text.textContent, rows: Math.round(l.getBoundingClientRect().height / 19),
               overflow: text.scrollWidth - text.clientWidth };
    });
    check(`a long word breaks without losing characters (line ${n})`,
          line.text === word && line.rows > 1 && line.overflow <= 0, JSON.stringify(line));
  }
  await page.screenshot({ path: join(outputDir, 'viewer-mobile.png') });
  await page.setViewportSize({ width: 1000, height: 700 });
}

// ---- run --------------------------------------------------------------------------------------------

// A free port on loopback, for a program that cannot pick its own.
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = http.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const userDataDir = mkdtempSync(join(tmpdir(), 'ruxo-chromium-'));
const redisDir = mkdtempSync(join(tmpdir(), 'ruxo-redis-'));
let context;
let page0;      // the page the cases share
try {
  const serverArgs = ['-listen', '127.0.0.1:0'];
  if (process.env.RUXO_VIEWER_STORE === 'redis') {
    const port = await freePort();
    await startAndWait('redis-server', ['--port', String(port), '--bind', '127.0.0.1',
                                        '--save', '', '--dir', redisDir],
                       /Ready to accept connections/, 'stdout');
    serverArgs.push('-store', `redis://127.0.0.1:${port}`);
  }
  const { match } = await startAndWait(serverBin, serverArgs,
                                       /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const base = match[1];
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 1000, height: 700 },
    colorScheme: 'dark',
  });
  const page = context.pages()[0] || await context.newPage();
  page0 = page;
  // Whatever the page's policy refuses is noted, in every document the page loads.
  await page.addInitScript(() => {
    window.cspViolations = [];
    document.addEventListener('securitypolicyviolation',
                              (event) => window.cspViolations.push(`${event.violatedDirective} ${event.blockedURI}`));
  });
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    // The browser itself logs a refused feed request, a feed cut by the proxy and a range
    // of bytes the server no longer has; the page handles them.
    if (message.type() === 'error' &&
        !/status of (502|410|416)|ERR_INCOMPLETE_CHUNKED_ENCODING/.test(message.text())) problems.push(message.text());
  });

  const only = process.env.RUXO_VIEWER_CASES ? process.env.RUXO_VIEWER_CASES.split(',') : null;
  const cases = {
    runModeStream, paletteStream, deepLinks, longLog, hostileLines, terminalScreen, buildSections, errorLines,
    endNotification, preloadedModules, boundedWindow,
    reconnect, emptyStream, removedStream, splitPieces, lineTimes, serverLineTimes, mobile,
  };
  for (const [name, run] of Object.entries(cases)) {
    if (only && !only.includes(name)) continue;
    try {
      await run(page, base);
    } catch (error) {
      check(`${name} ran to the end`, false, error.stack || String(error));
    }
  }
  check('no errors on the page', problems.length === 0, problems.join('; '));
} catch (error) {
  check('test ran to the end', false, error.stack || String(error));
} finally {
  if (context) await context.close();
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
  await Promise.all(children.map(exited));
  rmSync(userDataDir, { recursive: true, force: true });
  rmSync(redisDir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
