// The trigger-click witness on the live page, heard through a fake microphone: Chromium plays a
// WAV written here (quiet room noise with a few sharp clicks at known offsets, looped) as the
// capture device. The clicks must reach the server with the file's spacing, and clicks that no
// shot follows must show as possible missed shots.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { setTimeout as sleep } from 'node:timers/promises';

import { eventually, getState, openBrowser, postHit, snap, startApp, startSession, texts } from './lib/harness.mjs';

const RATE = 48000;
const LENGTH_S = 1.0;
const CLICKS_S = [0.1, 0.3, 0.6]; // the file loops: the gaps are 200, 300 and 500 ms

// 16-bit mono PCM WAV: seeded low noise, each click a 3 ms burst that rings down.
function clickWav() {
  const n = Math.round(RATE * LENGTH_S);
  const samples = new Float32Array(n);
  let seed = 12345;
  for (let i = 0; i < n; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    samples[i] = (seed / 2147483648 - 0.5) * 0.004;
  }
  for (const at of CLICKS_S) {
    const start = Math.round(at * RATE);
    for (let i = 0; i < RATE * 0.003; i++) samples[start + i] += 0.8 * Math.exp(-i / (RATE * 0.0008)) * (i % 2 ? -1 : 1);
  }
  const wav = Buffer.alloc(44 + n * 2);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + n * 2, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(RATE * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) wav.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(samples[i] * 32767))), 44 + i * 2);
  return wav;
}

const env = { app: null, browser: null, dir: null };

before(async () => {
  env.dir = mkdtempSync(path.join(tmpdir(), 'vorelin-klik-'));
  const wavPath = path.join(env.dir, 'klik.wav');
  writeFileSync(wavPath, clickWav());
  env.app = await startApp();
  env.browser = await openBrowser({
    args: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${wavPath}`],
  });
});

after(async () => {
  await env.browser?.close();
  await env.app?.stop();
  if (env.dir) rmSync(env.dir, { recursive: true, force: true });
});

test('clicks heard by the page reach the server with their spacing, and unseen ones show as possible misses', { timeout: 60000 }, async () => {
  await startSession(env.app.base, { nama: 'Saksi', target: 'kertas', tipe: 'free_fire' });
  const page = await env.browser.newPage();
  const sent = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/api/klik')) sent.push(...req.postDataJSON().t_ms);
  });
  await page.goto(`${env.app.base}/sesi/live`);
  assert.equal((await getState(env.app.base)).saksi, null, 'nothing is heard before listening is turned on');

  await page.check('#saksi-dengar');
  await page.waitForSelector('#saksi-atur', { state: 'visible' });
  // Four clicks in a row: each of the file's three gaps once, whatever click capture began at.
  await eventually(() => assert.ok(sent.length >= 4, `clicks sent: ${sent.length}`), { timeout: 15000 });

  const times = [...sent].sort((a, b) => a - b).slice(0, 4);
  const gaps = times.slice(1).map((t, i) => t - times[i]);
  const fileGaps = CLICKS_S.map((t, i) => Math.round(((CLICKS_S[(i + 1) % CLICKS_S.length] - t + LENGTH_S) % LENGTH_S) * 1000));
  const start = fileGaps.findIndex((g) => Math.abs(g - gaps[0]) <= 20);
  assert.notEqual(start, -1, `first gap ${gaps[0]} ms is none of ${fileGaps}`);
  gaps.forEach((g, i) => {
    const want = fileGaps[(start + i) % fileGaps.length];
    assert.ok(Math.abs(g - want) <= 20, `gap ${i}: ${g} ms, the file has ${want} ms (gaps ${gaps})`);
  });

  // A flash 80 ms after a later click (the file repeats every LENGTH_S): that click pairs with it.
  const period = LENGTH_S * 1000;
  const now = (await getState(env.app.base)).server_ms;
  const flashed = times[0] + period * Math.ceil((now + 400 - times[0]) / period);
  await sleep(flashed + 80 - (await getState(env.app.base)).server_ms);
  await postHit(env.app.base, 10);
  // Every other click came with no flash: a possible missed shot, on the server and on the page.
  const state = await eventually(async () => {
    const s = await getState(env.app.base);
    assert.ok(s.saksi && s.saksi.cocok === 1 && s.saksi.klik >= 6, JSON.stringify(s.saksi));
    assert.equal(s.saksi.klik_tanpa_tembakan, s.saksi.klik - 1);
    return s;
  });
  assert.equal(state.saksi.tembakan_tanpa_klik, 0);
  assert.ok(state.saksi_terlewat.length >= 4);
  await eventually(async () => {
    const marks = await texts(page, '#saksi-terlewat li');
    assert.ok(marks.length >= 4, marks.join(' | '));
    assert.match(marks[0], /kemungkinan tembakan terlewat/);
  });
  await eventually(async () => assert.match(await page.textContent('#saksi-ringkas'), /Terlihat kamera 1 dari/));
  await snap(page, 'live_saksi');

  // Turned off, nothing more is sent.
  await page.uncheck('#saksi-dengar');
  await page.waitForSelector('#saksi-atur', { state: 'hidden' });
  const count = sent.length; // stopping sends what was heard at once
  await page.waitForTimeout(700); // longer than the file's longest gap
  assert.equal(sent.length, count, 'no click is sent after listening stopped');
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});
