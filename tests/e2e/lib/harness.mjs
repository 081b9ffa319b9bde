// What every browser test needs: the real application on a throw-away data folder, a headless
// system Chromium with a fresh profile, small HTTP helpers, and a wait-until-true assertion
// (playwright-core has no expect()).
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];
export const VIEWPORT = { width: 1366, height: 768 };

// Both calibrations are present, so sessions on any target may start.
function seedDataDir(dataDir) {
  writeFileSync(path.join(dataDir, 'paper_calib.json'), JSON.stringify({ points: [[0, 0], [100, 0], [100, 100], [0, 100]] }));
  const zones = { version: 2, zones: [{ cx: 10, cy: 10, r: 5, device_id: 1, channel: 1, label: '' }] };
  writeFileSync(path.join(dataDir, 'zone.json'), JSON.stringify(zones, null, 2));
}

// Starts the test server named by VORELIN_TEST_SERVER (set by run.sh) on a fresh data folder.
// `seed`: both calibrations present (false: a first start, nothing calibrated). `camera`: "WxH"
// for a still camera of that size showing the paper target (the server's --camera option).
// `args`: further test server options after the data folder.
export async function startApp({ seed = true, camera = null, args = [] } = {}) {
  const bin = process.env.VORELIN_TEST_SERVER;
  if (!bin) throw new Error('VORELIN_TEST_SERVER is not set: start the tests through run.sh');
  const root = mkdtempSync(path.join(tmpdir(), 'vorelin-e2e-'));
  const dataDir = path.join(root, 'data');
  mkdirSync(dataDir);
  if (seed) seedDataDir(dataDir);

  const all = camera ? [dataDir, '--camera', camera, ...args] : [dataDir, ...args];
  const proc = spawn(bin, all, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (chunk) => {
    stderr = (stderr + chunk).slice(-20000);
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));

  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('test server did not report its port within 30 s')), 30000);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line.trim());
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`test server ended (status ${code}) before listening:\n${stderr}`));
    });
  });

  return {
    base: `http://127.0.0.1:${port}`,
    dataDir,
    log: () => stderr,
    async stop() {
      proc.stdin.end(); // the server serves until its stdin closes
      const done = await Promise.race([exited.then(() => true), sleep(5000).then(() => false)]);
      if (!done) {
        proc.kill('SIGKILL');
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// A headless Chromium with its own temporary profile. Uncaught page errors are collected so a
// test can insist that its pages ran without script failures. `args`: further Chromium flags.
export async function openBrowser({ args = [] } = {}) {
  const profile = mkdtempSync(path.join(tmpdir(), 'vorelin-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_ARGS, ...args],
    viewport: VIEWPORT,
    locale: 'id-ID',
  });
  const pageErrors = [];
  context.on('page', (page) => page.on('pageerror', (e) => pageErrors.push(`${page.url()}: ${e.message}`)));
  for (const page of context.pages()) await page.close();
  return {
    context,
    pageErrors,
    newPage: () => context.newPage(),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Saves a full-window picture when E2E_SCREENSHOT_DIR is set, for looking at the pages by eye.
export async function snap(page, name) {
  const dir = process.env.E2E_SCREENSHOT_DIR;
  if (!dir) return;
  mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Retries `check` (which throws while its condition does not hold yet) until it passes or the
// time is up; then the last failure is thrown, so the message says what was still wrong.
export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > end) throw e;
    }
    await sleep(interval);
  }
}

export async function getState(base) {
  const res = await fetch(`${base}/api/state`);
  if (res.status !== 200) throw new Error(`/api/state answered ${res.status}`);
  return res.json();
}

// `place`: optional {x_mm, y_mm}, where the shot landed on the paper.
export async function postHit(base, nilai, place = {}) {
  const res = await fetch(`${base}/api/hit`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ nilai, ...place }),
  });
  const body = await res.json();
  if (res.status !== 200) throw new Error(`/api/hit answered ${res.status}: ${JSON.stringify(body)}`);
  return body;
}

// Starts a session the way the form does, without a browser.
export async function startSession(base, fields) {
  const res = await fetch(`${base}/sesi/mulai`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
    redirect: 'manual',
  });
  const location = res.headers.get('location') || '';
  if (res.status !== 302 || !location.endsWith('/sesi/live')) {
    throw new Error(`/sesi/mulai answered ${res.status} to ${location}`);
  }
}

export async function finishSession(base) {
  const res = await fetch(`${base}/sesi/selesai`, { method: 'POST', redirect: 'manual' });
  if (res.status !== 302) throw new Error(`/sesi/selesai answered ${res.status}`);
}

// Texts of all elements matching `selector`, trimmed.
export async function texts(page, selector) {
  return (await page.locator(selector).allTextContents()).map((s) => s.trim());
}

// One app and one browser shared by the tests of a file, started before the first and ended
// after the last; read `env.app` and `env.browser` inside the tests.
export function sharedAppAndBrowser(args = []) {
  const env = { app: null, browser: null };
  before(async () => {
    env.app = await startApp({ args });
    env.browser = await openBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.app?.stop();
  });
  return env;
}
