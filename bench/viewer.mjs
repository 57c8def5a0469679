// Benchmark of the viewer page in Debian's Chromium (headless, through playwright-core):
//   * logs of `seq 1 N` (100k and 1M lines by default), opened once they have ended:
//     time from navigation to the last line on screen, the tab's memory, the page's
//     nodes, long tasks, and the time from typing a search to its hit near the end;
//   * a live stream written at 10k lines/s: the median delay from a line's write to the
//     frame that shows it, and frames per second meanwhile.
// It prints figures and asserts none. Everything runs on 127.0.0.1, ports picked by the
// kernel; every wait has a time limit.
//
// With --against OTHER_BUILD_DIR the ended logs are also opened from that build's server,
// the two taking turns (--rounds times each), and the ratios of this build's medians to
// the other's are printed: a change to the page is measured against the page before it
// in one run, on the same machine under the same load.
//
// --width W makes each line W characters long (the number, padded), --history BYTES is the
// server's -history, and --window BYTES the text the page holds (its `window` query
// parameter): 1,300,000 lines of 100 characters with --history 268435456 are 128 MiB of
// output that the page is sent whole.
//
// Usage: node bench/viewer.mjs BUILD_DIR [--lines 100000,1000000 (0: none)] [--live-seconds 5]
//                                        [--rate 10000] [--shots DIR]
//                                        [--against OTHER_BUILD_DIR] [--rounds 3]
//                                        [--width W] [--history BYTES] [--window BYTES]
// Needs `(cd web && npm ci)` for playwright-core.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const require = createRequire(new URL('../web/package.json', import.meta.url));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const buildDir = args[0];
if (!buildDir) {
  console.error('usage: node bench/viewer.mjs BUILD_DIR [--lines N,N] [--live-seconds S] [--rate R] [--shots DIR]');
  process.exit(2);
}
const option = (name, fallback) => {
  const at = args.indexOf(`--${name}`);
  return at > 0 && at + 1 < args.length ? args[at + 1] : fallback;
};
const sizes = option('lines', '100000,1000000').split(',').map(Number).filter((n) => n > 0);
const liveSeconds = Number(option('live-seconds', '5'));
const rate = Number(option('rate', '10000'));
const shots = option('shots', null);
const against = option('against', null);
const rounds = Number(option('rounds', '3'));
const width = Number(option('width', '0'));
const history = option('history', null);
const windowBytes = option('window', null);
const WAIT = 120000;

const children = [];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function startServer(dir = buildDir) {
  return new Promise((resolve, reject) => {
    const serverArgs = ['-listen', '127.0.0.1:0'];
    if (history) serverArgs.push('-history', history);
    const child = spawn(join(dir, 'ruxo-server'), serverArgs, { stdio: ['ignore', 'ignore', 'pipe'] });
    children.push(child);
    let text = '';
    const timer = setTimeout(() => reject(new Error(`ruxo-server did not start: ${text}`)), 30000);
    child.stderr.on('data', (data) => {
      text += data;
      const match = text.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
  });
}

async function createStream(base, title) {
  const response = await fetch(`${base}/api/streams`, { method: 'POST', body: JSON.stringify({ title }) });
  return response.json();
}

function openUpload(base, stream) {
  const url = new URL(`${base}/s/${stream.id}`);
  const request = http.request({
    host: url.hostname, port: url.port, path: url.pathname, method: 'PUT',
    headers: { 'X-Ruxo-Key': stream.key, 'Transfer-Encoding': 'chunked' },
  });
  const done = new Promise((resolve, reject) => {
    request.on('response', (r) => {
      r.resume();
      r.on('end', resolve);
    });
    request.on('error', reject);
  });
  return {
    write: (text) => new Promise((resolve) => (request.write(text) ? resolve() : request.once('drain', resolve))),
    end: () => {
      request.end();
      return done;
    },
  };
}

// The renderer processes' memory (proportional set size, MB): the tab's own cost.
function rendererMemoryMB() {
  let largest = 0;
  for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (!cmdline.includes('chromium') || !cmdline.includes('--type=renderer')) continue;
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1');
      const pss = Number((rollup.match(/^Pss:\s+(\d+)/m) || [0, 0])[1]) / 1024;
      largest = Math.max(largest, pss);
    } catch {
      // a process that went away
    }
  }
  return largest;
}

// Installed in each page before its scripts: long tasks and frames, from navigation on.
const probe = () => {
  window.benchLongTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.benchLongTasks.push([entry.startTime, entry.duration]);
  }).observe({ type: 'longtask', buffered: true });
};

async function launch() {
  const dir = mkdtempSync(join(tmpdir(), 'ruxo-bench-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run', '--enable-precise-memory-info'],
    viewport: { width: 1200, height: 800 },
  });
  const page = context.pages()[0] || await context.newPage();
  await page.addInitScript(probe);
  return { context, page, close: async () => { await context.close(); rmSync(dir, { recursive: true, force: true }); } };
}

const fmt = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(0)} ms`);

async function ended(base, n, label = '') {
  const stream = await createStream(base, `seq ${n}`);
  const upload = openUpload(base, stream);
  const step = 50000;
  for (let from = 1; from <= n; from += step) {
    const parts = [];
    for (let i = from; i < Math.min(n + 1, from + step); i++) {
      parts.push(width > 0 ? `${i} ${'x'.repeat(Math.max(0, width - String(i).length - 1))}` : i);
    }
    await upload.write(`${parts.join('\n')}\n`);
  }
  await upload.end();

  const browser = await launch();
  try {
    const { page } = browser;
    await page.goto(`${base}/s/${stream.id}${windowBytes ? `?window=${windowBytes}` : ''}`);
    const shownAt = await page.evaluate((last) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the last line never showed')), 120000);
      const look = () => {
        const line = document.getElementById(`L${last}`);
        if (line) {
          const box = line.getBoundingClientRect();
          if (box.bottom <= innerHeight && box.top >= 0) {
            clearTimeout(timer);
            resolve(performance.now());
            return;
          }
        }
        requestAnimationFrame(look);
      };
      look();
    }), n);
    await sleep(1500);
    const memory = rendererMemoryMB();
    const heap = await page.evaluate(() => performance.memory ? performance.memory.usedJSHeapSize / 1048576 : NaN);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    if (shots && n >= 1000000) await page.screenshot({ path: join(shots, `viewer-${n}.png`) });

    // A search whose hit is near the end of the log: from the keystroke to the hit on screen.
    await page.keyboard.press('/');
    const query = String(n - 1);
    const canSearch = await page.evaluate(() => document.getElementById('find-text') !== null);
    const searchMs = !canSearch ? NaN : await page.evaluate(([q, line]) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no search hit')), 60000);
      const input = document.getElementById('find-text');
      const start = performance.now();
      input.value = q;
      input.dispatchEvent(new Event('input'));
      const look = () => {
        const hit = document.querySelector(`#L${line} mark.hit.current`);
        if (hit && hit.getBoundingClientRect().bottom <= innerHeight) {
          clearTimeout(timer);
          resolve(performance.now() - start);
        } else {
          requestAnimationFrame(look);
        }
      };
      look();
    }), [query, n - 1]);
    if (shots && n >= 1000000) await page.screenshot({ path: join(shots, `viewer-search-${n}.png`) });
    const tasks = await page.evaluate(() => window.benchLongTasks);
    const after = tasks.filter(([start]) => start > shownAt);
    const longest = (list) => list.reduce((m, [, d]) => Math.max(m, d), 0);
    console.log(`| ${label}${n} lines | ${fmt(shownAt)} | ${memory.toFixed(0)} MB | ${heap.toFixed(0)} MB | ${nodes} | ` +
                `${tasks.length} (longest ${fmt(longest(tasks))}) | ${after.length} (longest ${fmt(longest(after))}) | ${fmt(searchMs)} |`);
    return { shownAt, memory, heap, searchMs };
  } finally {
    await browser.close();
  }
}

async function live(base) {
  const stream = await createStream(base, 'live');
  const browser = await launch();
  try {
    const { page } = browser;
    await page.goto(`${base}/s/${stream.id}`);
    const upload = openUpload(base, stream);
    await upload.write('start\n');
    await page.waitForSelector('#state.live', { timeout: WAIT });
    await page.waitForSelector('#L1', { timeout: WAIT });
    // Each frame notes the delay of every finished line that appeared since the last
    // frame (found by its id, so the cost does not grow with the log).
    await page.evaluate(() => {
      window.benchDelays = [];
      window.benchFrames = 0;
      let seen = 1;
      const look = () => {
        window.benchFrames++;
        const now = Date.now();
        const last = document.querySelector('#rows > .line:last-child') ||
                     document.querySelector('#log > .block:last-child > .line:last-child');
        if (last) {
          const newest = Number(last.querySelector('.num').dataset.n) - (last.classList.contains('tail') ? 1 : 0);
          for (let n = seen + 1; n <= newest; n++) {
            const line = document.getElementById(`L${n}`);
            const match = line && /t=(\d+)/.exec(line.querySelector('.text').textContent);
            if (match) window.benchDelays.push(now - Number(match[1]));
          }
          seen = Math.max(seen, newest);
        }
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    // The page's main-thread time over the live phase: how much of a core it needs,
    // whatever else the machine is doing.
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics
      .find((m) => m.name === 'TaskDuration').value;
    const busy0 = await busy();
    const tick = 10;
    const perTick = Math.max(1, Math.round((rate * tick) / 1000));
    const start = Date.now();
    let written = 0;
    while (Date.now() - start < liveSeconds * 1000) {
      const due = Math.floor(((Date.now() - start) / 1000) * rate);
      const parts = [];
      while (written < due && parts.length < perTick * 10) parts.push(`line ${++written} t=${Date.now()} ${'x'.repeat(40)}`);
      if (parts.length) await upload.write(`${parts.join('\n')}\n`);
      await sleep(tick);
    }
    const seconds = (Date.now() - start) / 1000;
    const frames0 = await page.evaluate(() => window.benchFrames);
    const mainThread = (await busy()) - busy0;
    await sleep(1000);
    const { delays, frames } = await page.evaluate(() => ({ delays: window.benchDelays, frames: window.benchFrames }));
    await upload.end();
    delays.sort((a, b) => a - b);
    const q = (p) => delays[Math.min(delays.length - 1, Math.floor(p * delays.length))];
    const fps = (frames0 / (seconds + 0.0));
    console.log(`| live ${rate} lines/s, ${seconds.toFixed(1)} s, ${written} lines | median ${q(0.5)} ms | p95 ${q(0.95)} ms | max ${delays[delays.length - 1]} ms | ${fps.toFixed(0)} frames/s | main thread busy ${((mainThread / seconds) * 100).toFixed(0)}%, ${((mainThread * 1000) / Math.max(1, frames0)).toFixed(1)} ms a frame | (${delays.length} samples, ${frames - frames0} frames in the next second) |`);
  } finally {
    await browser.close();
  }
}

try {
  const base = await startServer();
  console.log(`load average: ${readFileSync('/proc/loadavg', 'latin1').trim()}`);
  console.log('| log | last line on screen | tab memory (PSS) | JS heap | nodes | long tasks | long tasks after load | search hit near the end |');
  console.log('|---|---|---|---|---|---|---|---|');
  if (against) {
    const other = await startServer(against);
    for (const n of sizes) {
      const figures = { this: [], other: [] };
      for (let round = 0; round < rounds; round++) {
        figures.other.push(await ended(other, n, 'against: '));
        figures.this.push(await ended(base, n, 'this: '));
      }
      const median = (list, key) => {
        const values = list.map((f) => f[key]).sort((a, b) => a - b);
        return values[Math.floor(values.length / 2)];
      };
      const ratio = (key) => (median(figures.this, key) / median(figures.other, key)).toFixed(2);
      console.log(`| ${n} lines, this / against (medians of ${rounds}) | ${ratio('shownAt')} | ${ratio('memory')} | ` +
                  `${ratio('heap')} | | | | ${ratio('searchMs')} |`);
    }
  } else {
    for (const n of sizes) await ended(base, n);
  }
  if (liveSeconds > 0) await live(base);
} finally {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  await Promise.all(children.map((c) => new Promise((r) => (c.exitCode !== null ? r() : c.on('exit', r)))));
}
