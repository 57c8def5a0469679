// Browser test of the viewer page: Debian's Chromium driven by playwright-core watches a
// stream that `ruxo run` fills with coloured output and a progress bar, then exits 3.
//
// Usage: node viewer_test.mjs RUXO_SERVER_BINARY RUXO_BINARY OUTPUT_DIR

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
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

// Starts a child and resolves with it once `pattern` shows on its standard error.
function startAndWait(command, args, pattern) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    children.push(child);
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${command}: no ${pattern} in ${text}`)), WAIT);
    child.stderr.on('data', (data) => {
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
    if (child.exitCode !== null) resolve(child.exitCode);
    else child.on('exit', (code) => resolve(code));
  });
}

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

const userDataDir = mkdtempSync(join(tmpdir(), 'ruxo-chromium-'));
let context;
try {
  const { match } = await startAndWait(serverBin, ['-listen', '127.0.0.1:0'],
                                       /listening on (http:\/\/127\.0\.0\.1:\d+)/);
  const base = match[1];
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 1000, height: 700 },
  });
  const page = context.pages()[0] || await context.newPage();
  // The browser is up before the command starts, so the page opens while it runs.
  const run = await startAndWait(
      clientBin, ['run', '-server', base, '-title', '<b>browser</b> & test', '--', 'bash', '-c', script],
      /(http:\/\/127\.0\.0\.1:\d+\/s\/[0-9a-f]+)/);
  const url = run.match[1];
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });

  await page.goto(url);
  await page.waitForSelector('#state.live', { timeout: WAIT });
  await page.waitForFunction(() => document.body.innerText.includes('numbered line 20'),
                             null, { timeout: WAIT });
  await page.screenshot({ path: join(outputDir, 'viewer-live.png') });
  check('state is live mid-stream', (await page.textContent('#state')) === 'live');

  await page.waitForSelector('#state.ended', { timeout: WAIT });
  const state = await page.textContent('#state');
  check('state shows exit 3', state === 'exit 3', state);
  await page.screenshot({ path: join(outputDir, 'viewer-ended.png') });

  const lines = () => page.$$eval('#log .line .text', (spans) => spans.map((s) => s.textContent));
  const shown = await lines();
  check('title is shown as text', (await page.textContent('#title')) === '<b>browser</b> & test');
  check('plain text', shown[0] === 'plain line', shown[0]);
  check('green span', await page.$$eval('#log .line .text span', (spans) => spans.some(
      (s) => s.textContent === 'green text' && getComputedStyle(s).color === 'rgb(0, 187, 0)')));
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

  // A reload replays the history: the same lines, none twice.
  await page.reload();
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForFunction((n) => document.querySelectorAll('#log .line').length >= n,
                             shown.length, { timeout: WAIT });
  const again = await lines();
  check('same lines after a reload', JSON.stringify(again) === JSON.stringify(shown),
        `${again.length} lines`);

  // A link to a line scrolls to it and stops following.
  await page.goto(`${url}#L20`);
  await page.waitForSelector('#state.ended', { timeout: WAIT });
  await page.waitForFunction(() => !document.getElementById('follow').hidden, null, { timeout: WAIT });
  check('a #L link pauses following', true);
  await page.click('#follow');
  check('resume button hides again', await page.$eval('#follow', (b) => b.hidden));

  check('no errors on the page', problems.length === 0, problems.join('; '));
} catch (error) {
  check('test ran to the end', false, error.stack || String(error));
} finally {
  if (context) await context.close();
  for (const child of children) {
    if (child.exitCode === null) child.kill('SIGTERM');
  }
  await Promise.all(children.map(exited));
  rmSync(userDataDir, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
