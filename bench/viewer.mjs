// Benchmark of the viewer page in Debian's Chromium (headless, through playwright-core):
//   * logs of N lines (100k and 1M by default), opened once they have ended: time from
//     navigation to the last line on screen, the tab's memory, the page's nodes, long
//     tasks, and the time from typing a search to its hit near the end. Three logs:
//     `plain` is `seq 1 N`; `sections` a build log of nested sections of each kind
//     (GitHub's groups, GitLab's sections, Buildkite's headers), folded and open;
//     `redraws` progress displays redrawn in place (two layers redrawn with ESC[2A and
//     ESC[2K, a progress line and a spinner redrawn with \r) among plain lines;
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
// --logs picks the logs (plain,sections,redraws by default); their servers keep 64 MiB of
// history unless --history says otherwise, so that the whole of each log is sent.
//
// Usage: node bench/viewer.mjs BUILD_DIR [--lines 100000,1000000 (0: none)] [--live-seconds 5]
//                                        [--logs plain,sections,redraws]
//                                        [--rate 10000] [--shots DIR]
//                                        [--against OTHER_BUILD_DIR] [--rounds 3]
//                                        [--width W] [--history BYTES] [--window BYTES]
// Needs `(cd web && npm ci)` for playwright-core.

import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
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
const logs = option('logs', 'plain,sections,redraws').split(',').filter((l) => l);
const history = option('history', logs.some((l) => l !== 'plain') ? String(64 << 20) : null);
const windowBytes = option('window', null);
const profile = option('profile', null);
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

// The renderer processes' memory (proportional set size, MB): the tab's own cost. Only
// this program's own browsers count, not another's on the same machine.
function rendererMemoryMB() {
  const parents = new Map();
  const pids = readdirSync('/proc').filter((p) => /^\d+$/.test(p));
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      // a process that went away
    }
  }
  const ours = (pid) => {
    for (let at = pid, hops = 0; at && at !== '0' && hops < 64; at = parents.get(at), hops++) {
      if (at === String(process.pid)) return true;
    }
    return false;
  };
  let largest = 0;
  for (const pid of pids) {
    try {
      if (!ours(pid)) continue;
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

// ---- the logs --------------------------------------------------------------------------------
// Each log is N lines (newlines written), made in pieces of about a megabyte. `last` is
// the text of its last line as shown, `needle` what the search types: a text only one
// line near the end holds.

const ESC = '\x1b';
const gitlabStart = (name, title, folded) =>
  `${ESC}[0Ksection_start:1700000000:${name}${folded ? '[collapsed=true]' : ''}\r${ESC}[0K${title}\n`;
const gitlabEnd = (name) => `${ESC}[0Ksection_end:1700000042:${name}\r${ESC}[0K\n`;

// One step of a CI job, 32 lines: Buildkite's headers at the top, a GitHub group and a
// folded GitLab section inside the first, a GitHub group inside that, an open GitLab
// section inside the last.
function sectionsUnit(k) {
  return `--- build ${k}\ncompiling module ${k}.1\ncompiling module ${k}.2\n` +
    `::group::warnings ${k}\nnote ${k}.1\nnote ${k}.2\nnote ${k}.3\n::endgroup::\nlinked ${k}\n` +
    gitlabStart(`tests_${k}`, `tests ${k}`, true) +
    `::group::suite ${k}\n${[1, 2, 3, 4, 5, 6].map((i) => `ok ${k}.${i}\n`).join('')}::endgroup::\n` +
    `12 passed\n${gitlabEnd(`tests_${k}`)}` +
    `+++ deploy ${k}\n${[1, 2, 3, 4].map((i) => `upload ${k}.${i}\n`).join('')}` +
    `~~~ cleanup ${k}\nremoved ${k}.1\nremoved ${k}.2\n` +
    `+++ summary ${k}\n${gitlabStart(`report_${k}`, `report ${k}`, false)}step ${k} done\n${gitlabEnd(`report_${k}`)}`;
}
const sectionsTail = (needle, last) => `--- final checks\n${needle}\n+++ the end\n${last}\n`;

// One step of a container build, 28 lines written, 16 of them left once redrawn: two
// layers pulled at once and redrawn five times over (up two lines, erase, write), as
// Docker does; a progress line redrawn with \r and ended by an erase, as Cargo does; a
// spinner, as npm draws one; plain lines.
function redrawsUnit(k) {
  let text = `Step ${k}: RUN make\nlayer a${k}: waiting\nlayer b${k}: waiting\n`;
  for (const percent of [10, 30, 50, 70, 90]) {
    text += `${ESC}[2A${ESC}[2Klayer a${k}: ${ESC}[33m${percent}%${ESC}[0m\n` +
            `${ESC}[2Klayer b${k}: ${ESC}[36m${percent / 2}%${ESC}[0m\n`;
  }
  text += `${ESC}[2A${ESC}[2Klayer a${k}: ${ESC}[32mdone${ESC}[0m\n${ESC}[2Klayer b${k}: ${ESC}[32mdone${ESC}[0m\n`;
  text += `   Compiling alpha${k}\n   Compiling beta${k}\n   Compiling gamma${k}\n`;
  for (let i = 1; i <= 5; i++) text += `\r    Building [${'='.repeat(i * 2)}>${' '.repeat(10 - i * 2)}] ${i}/5`;
  text += `\r${ESC}[K    Finished step ${k}\n`;
  for (const c of '|/-\\') text += `\r${c} idealTree ${k}`;
  text += `\r${ESC}[Kadded ${k % 97} packages\n`;
  for (let i = 1; i <= 8; i++) text += `test ${k}.${i} ... ok\n`;
  return text;
}
const redrawsTail = (needle, last) => `${needle}\n${last}\n`;

const newlines = (text) => {
  let count = 0;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) count++;
  return count;
};

function makeLog(kind, n) {
  if (kind === 'plain') {
    const line = (i) => (width > 0 ? `${i} ${'x'.repeat(Math.max(0, width - String(i).length - 1))}` : String(i));
    function* pieces() {
      const step = 50000;
      for (let from = 1; from <= n; from += step) {
        const parts = [];
        for (let i = from; i < Math.min(n + 1, from + step); i++) parts.push(line(i));
        yield `${parts.join('\n')}\n`;
      }
    }
    return { pieces, last: line(n), needle: String(n - 1) };
  }
  const [unit, tail] = kind === 'sections' ? [sectionsUnit, sectionsTail] : [redrawsUnit, redrawsTail];
  const needle = 'needle near the end';
  const last = 'end of the log';
  const unitLines = newlines(unit(1));
  const tailLines = newlines(tail(needle, last));
  function* pieces() {
    let written = 0;
    let k = 0;
    let piece = '';
    while (written + unitLines + tailLines <= n) {
      piece += unit(++k);
      written += unitLines;
      if (piece.length > 1 << 20) {
        yield piece;
        piece = '';
      }
    }
    while (written + tailLines < n) piece += `padding ${++written}\n`;
    yield piece + tail(needle, last);
  }
  return { pieces, last, needle };
}

// The functions that took most of a profile's samples themselves, as lines of text. The
// whole profile opens in Chromium's performance panel.
function printHotspots(samples, file) {
  const self = new Map();
  const byId = new Map(samples.nodes.map((node) => [node.id, node]));
  const deltas = samples.timeDeltas;
  samples.samples.forEach((id, i) => {
    const { functionName, url, lineNumber } = byId.get(id).callFrame;
    const where = `${functionName || '(anonymous)'} ${url.replace(/^.*\//, '')}:${lineNumber + 1}`;
    self.set(where, (self.get(where) || 0) + (deltas[i + 1] ?? 0) / 1000);
  });
  const top = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  console.log(`  profile ${file}: ${top.map(([where, ms]) => `${where} ${ms.toFixed(0)} ms`).join('; ')}`);
}

const fmt = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(0)} ms`);

async function ended(base, kind, n, label = '') {
  const log = makeLog(kind, n);
  const stream = await createStream(base, `${kind} ${n}`);
  const upload = openUpload(base, stream);
  for (const piece of log.pieces()) await upload.write(piece);
  await upload.end();

  const browser = await launch();
  try {
    const { page } = browser;
    // With --profile the page's main thread is sampled from navigation to the last line
    // on screen; the landing page of the same origin is opened first, so that the
    // viewer is in the process the profiler is attached to.
    let profiler = null;
    if (profile) {
      await page.goto(`${base}/`);
      profiler = await page.context().newCDPSession(page);
      await profiler.send('Profiler.enable');
      await profiler.send('Profiler.setSamplingInterval', { interval: 200 });
      await profiler.send('Profiler.start');
    }
    await page.goto(`${base}/s/${stream.id}${windowBytes ? `?window=${windowBytes}` : ''}`);
    // The last line is found by its text among the rows on show, as pages that redraw
    // and fold number what they show differently.
    const shownAt = await page.evaluate((last) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the last line never showed')), 120000);
      const look = () => {
        for (const text of document.querySelectorAll('.line > .text')) {
          if (text.textContent !== last) continue;
          const box = text.parentElement.getBoundingClientRect();
          if (box.bottom <= innerHeight && box.top >= 0) {
            clearTimeout(timer);
            resolve(performance.now());
            return;
          }
        }
        requestAnimationFrame(look);
      };
      look();
    }), log.last);
    if (profiler) {
      const { profile: samples } = await profiler.send('Profiler.stop');
      const file = join(profile, `viewer-${label.replace(/\W/g, '')}${kind}-${n}.cpuprofile`);
      writeFileSync(file, JSON.stringify(samples));
      printHotspots(samples, file);
    }
    await sleep(1500);
    const memory = rendererMemoryMB();
    const heap = await page.evaluate(() => performance.memory ? performance.memory.usedJSHeapSize / 1048576 : NaN);
    const nodes = await page.evaluate(() => document.getElementsByTagName('*').length);
    if (shots && n >= 1000000) await page.screenshot({ path: join(shots, `viewer-${label.replace(/\W/g, '')}${kind}-${n}.png`) });

    // A search whose hit is near the end of the log: from the keystroke to the hit on screen.
    await page.keyboard.press('/');
    const canSearch = await page.evaluate(() => document.getElementById('find-text') !== null);
    const searchMs = !canSearch ? NaN : await page.evaluate((q) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no search hit')), 60000);
      const input = document.getElementById('find-text');
      const start = performance.now();
      input.value = q;
      input.dispatchEvent(new Event('input'));
      const look = () => {
        const hit = document.querySelector('.line mark.hit.current');
        const box = hit && hit.getBoundingClientRect();
        if (hit && hit.closest('.line').textContent.includes(q) && box.top >= 0 && box.bottom <= innerHeight) {
          clearTimeout(timer);
          resolve(performance.now() - start);
        } else {
          requestAnimationFrame(look);
        }
      };
      look();
    }), log.needle);
    if (shots && n >= 1000000) await page.screenshot({ path: join(shots, `viewer-search-${label.replace(/\W/g, '')}${kind}-${n}.png`) });
    const tasks = await page.evaluate(() => window.benchLongTasks);
    const after = tasks.filter(([start]) => start > shownAt);
    const longest = (list) => list.reduce((m, [, d]) => Math.max(m, d), 0);
    console.log(`| ${label}${kind}, ${n} lines | ${fmt(shownAt)} | ${memory.toFixed(0)} MB | ${heap.toFixed(0)} MB | ${nodes} | ` +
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
  const ratios = [];
  if (against) {
    const other = await startServer(against);
    for (const kind of logs) {
      for (const n of sizes) {
        const figures = { this: [], other: [] };
        for (let round = 0; round < rounds; round++) {
          figures.other.push(await ended(other, kind, n, 'against: '));
          figures.this.push(await ended(base, kind, n, 'this: '));
        }
        const median = (list, key) => {
          const values = list.map((f) => f[key]).sort((a, b) => a - b);
          return values[Math.floor(values.length / 2)];
        };
        const both = (key, show) => `${show(median(figures.other, key))} → ${show(median(figures.this, key))}, ` +
          `${(median(figures.this, key) / median(figures.other, key)).toFixed(2)}`;
        const mb = (v) => `${v.toFixed(0)} MB`;
        ratios.push(`| ${kind}, ${n} lines | ${both('shownAt', fmt)} | ${both('memory', mb)} | ${both('heap', mb)} | ` +
                    `${both('searchMs', fmt)} |`);
      }
    }
    console.log(`\nMedians of ${rounds} rounds, against → this, and their ratio this / against:\n`);
    console.log('| log | last line on screen | tab memory (PSS) | JS heap | search hit near the end |');
    console.log('|---|---|---|---|---|');
    for (const row of ratios) console.log(row);
    console.log('');
  } else {
    for (const kind of logs) for (const n of sizes) await ended(base, kind, n);
  }
  if (liveSeconds > 0) await live(base);
} finally {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
  await Promise.all(children.map((c) => new Promise((r) => (c.exitCode !== null ? r() : c.on('exit', r)))));
}
