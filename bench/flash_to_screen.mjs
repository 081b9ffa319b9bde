// Flash to screen, end to end: from the camera frame that shows a laser flash to the live page's
// DOM showing the shot, in headless Chromium, over the tablet camera's stand-in stream (see
// flash_screen_server.cpp). Measured twice on one running session: with the pushed event stream
// the page normally follows, and with that stream refused, so the page falls back to polling
// /api/state. Prints the median and p95 of each. A benchmark, not a test: nothing fails on a
// slow figure.
//
//   node bench/flash_to_screen.mjs SERVER [ROUNDS]
// SERVER: the built flash_screen_server (build/dev/bench/flash_screen_server). ROUNDS: clips
// played per path, seven flashes each (default 6: 42 flashes). Needs ffmpeg, /usr/bin/chromium
// and the browser tests' node packages (cd tests/e2e && npm ci).
//
// Both ends read the same wall clock: the server notes it just before writing a flash's first
// frame into the stream, the page when its shot count changes (a MutationObserver).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { chromium } = await import(path.join(here, '../tests/e2e/node_modules/playwright-core/index.mjs'));

const server = process.argv[2];
const rounds = Number(process.argv[3] || 6);
if (!server || !(rounds > 0)) {
  console.error('usage: node bench/flash_to_screen.mjs SERVER [ROUNDS]');
  process.exit(2);
}

const root = mkdtempSync(path.join(tmpdir(), 'vorelin-flash-'));
const proc = spawn(server, [root], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = [];
let wake = null;
readline.createInterface({ input: proc.stdout }).on('line', (line) => {
  lines.push(line.trim());
  if (wake) wake();
});
// The next line from the server that matches `re`, in order.
async function nextLine(re, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const i = lines.findIndex((l) => re.test(l));
    if (i >= 0) return lines.splice(0, i + 1).pop();
    if (Date.now() > end) throw new Error(`no line matching ${re} from the server`);
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, 200);
    });
  }
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

async function measure(browser, base, { polling }) {
  const page = await browser.newPage();
  if (polling) await page.route('**/api/events', (route) => route.abort());
  await page.goto(`${base}/sesi/live`);
  await page.waitForSelector(`body[data-aliran="${polling ? 'putus' : 'terbuka'}"]`);
  await page.waitForTimeout(1000); // the first polls and the clock pairing have run
  await page.evaluate(() => {
    window.__perubahan = [];
    const el = document.getElementById('jumlah');
    new MutationObserver(() => window.__perubahan.push({ jumlah: Number(el.textContent), t: Date.now() })).observe(el, {
      childList: true,
      characterData: true,
      subtree: true,
    });
  });
  const base0 = Number(await page.textContent('#jumlah'));
  // The same shots as a plain client of the event stream receives them: splits the path into
  // camera-to-server-event and event-to-DOM.
  const pushedAt = new Map();
  const listener = new AbortController();
  const listening = listen(`${base}/api/events`, listener.signal, (nomor) => pushedAt.set(nomor, Date.now()));
  const flashes = [];
  for (let r = 0; r < rounds; r += 1) {
    proc.stdin.write('GO\n');
    for (;;) {
      const line = await nextLine(/^(FLASH|DONE)/);
      if (line === 'DONE') break;
      flashes.push(Number(line.split(' ')[1]));
    }
  }
  await page.waitForTimeout(1000); // the last shot reaches the page
  const changes = await page.evaluate(() => window.__perubahan);
  await page.close();
  listener.abort();
  await listening;
  const delays = [];
  const serverDelays = [];
  const seen = new Set();
  for (const c of changes) {
    const k = c.jumlah - base0 - 1; // the flash this count belongs to
    if (k < 0 || k >= flashes.length || seen.has(k)) continue;
    seen.add(k);
    delays.push(c.t - flashes[k]);
    if (pushedAt.has(c.jumlah)) serverDelays.push(pushedAt.get(c.jumlah) - flashes[k]);
  }
  return { flashes: flashes.length, shown: delays.length, ...summary(delays), server: summary(serverDelays) };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: quantile(sorted, 0.5), p95: quantile(sorted, 0.95), max: sorted.at(-1) };
}

// Reads an event stream until `signal` aborts, calling `onShot(nomor)` as each shot arrives.
async function listen(url, signal, onShot) {
  try {
    const res = await fetch(url, { signal });
    const decoder = new TextDecoder();
    let buffer = '';
    for await (const chunk of res.body) {
      buffer += decoder.decode(chunk, { stream: true });
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const event = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (!/^event: tembakan$/m.test(event)) continue;
        const data = /^data: (.*)$/m.exec(event);
        if (data) onShot(JSON.parse(data[1]).nomor);
      }
    }
  } catch (e) {
    if (!signal.aborted) throw e;
  }
}

let browser;
let profile;
try {
  const port = Number((await nextLine(/^PORT \d+$/)).split(' ')[1]);
  const base = `http://127.0.0.1:${port}`;
  profile = mkdtempSync(path.join(tmpdir(), 'vorelin-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const pushed = await measure(browser, base, { polling: false });
  const polled = await measure(browser, base, { polling: true });
  const row = (name, m) =>
    `${name.padEnd(28)} ${String(m.median).padStart(6)} ms ${String(m.p95).padStart(6)} ms ${String(m.max).padStart(6)} ms   ${m.shown}/${m.flashes}`;
  console.log('flash to screen (tablet stand-in stream, 30 fps)   median      p95      max   shown');
  console.log(row('event stream (/api/events)', pushed));
  console.log(row('  of which: to the event', { ...pushed.server, shown: pushed.shown, flashes: pushed.flashes }));
  console.log(row('polling (/api/state, 220 ms)', polled));
  console.log('targets for the event stream: median <= 83 ms (one frame + 50 ms), p95 <= 120 ms');
} finally {
  if (browser) await browser.close();
  proc.stdin.end();
  await new Promise((resolve) => {
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      resolve();
    }, 10000);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
  rmSync(root, { recursive: true, force: true });
  if (profile) rmSync(profile, { recursive: true, force: true });
}
