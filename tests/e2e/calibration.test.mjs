// The calibration page as a first-time user meets it: a session on both targets is sent here,
// the popper zone and the paper corners are drawn on the video (shown smaller than the camera
// picture), and the coordinates stored are camera-frame pixels; the session then starts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, openBrowser, snap, startApp } from './lib/harness.mjs';

// The test server's still camera and where it shows the paper's corners (fractions of the
// frame, as in tests/e2e/server/main.cpp).
const CAMERA = { w: 1280, h: 720 };
const CORNERS = [
  [0.3, 0.12],
  [0.7, 0.14],
  [0.69, 0.88],
  [0.31, 0.86],
].map(([fx, fy]) => [fx * CAMERA.w, fy * CAMERA.h]);
// One screen pixel is about two camera pixels at this window size; a click lands within that.
const TOLERANCE = 3;

function near(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= TOLERANCE, `${what}: ${actual} is not near ${expected}`);
}

// Screen position of a camera-frame point: the drawing letterboxes like the picture ("meet").
async function screenPoint(page, x, y) {
  const box = await page.locator('#lapisan').boundingBox();
  const scale = Math.min(box.width / CAMERA.w, box.height / CAMERA.h);
  const left = box.x + (box.width - CAMERA.w * scale) / 2;
  const top = box.y + (box.height - CAMERA.h * scale) / 2;
  return { x: left + x * scale, y: top + y * scale, scale };
}

async function clickAt(page, x, y) {
  const p = await screenPoint(page, x, y);
  await page.mouse.click(p.x, p.y);
}

async function drag(page, from, to) {
  const a = await screenPoint(page, ...from);
  const b = await screenPoint(page, ...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2);
  await page.mouse.move(b.x, b.y);
  await page.mouse.up();
}

async function startRedirect(base, target) {
  const res = await fetch(`${base}/sesi/mulai`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({ nama: 'Ani', target, tipe: 'free_fire' }).toString(),
    redirect: 'manual',
  });
  return res.headers.get('location') || '';
}

function readJson(dataDir, name) {
  return JSON.parse(readFileSync(path.join(dataDir, name), 'utf8'));
}

test('a zone and four corners drawn over the video are stored in camera pixels, then the session starts', { timeout: 90000 }, async () => {
  const app = await startApp({ seed: false, camera: `${CAMERA.w}x${CAMERA.h}` });
  const browser = await openBrowser();
  try {
    assert.match(await startRedirect(app.base, 'campuran'), /\/kalibrasi\?perlu=campuran$/);

    const page = await browser.newPage();
    await page.goto(`${app.base}/kalibrasi?perlu=campuran`);
    await page.waitForSelector('#video', { state: 'visible', timeout: 20000 });
    await eventually(async () => assert.equal(await page.textContent('#ukuran-kamera'), '1280 × 720 piksel'));
    assert.match(await page.textContent('#perlu-teks'), /zona popper dan sudut kertas/);
    assert.ok(await page.isHidden('#perlu-lanjut'));
    const shown = await page.locator('#video').boundingBox();
    assert.ok(shown.width < CAMERA.w - 100, `the video is shown at ${shown.width} px, not the camera's width`);

    // A zone: placed, moved, resized, then given a channel and a label.
    await page.click('#tab-baja');
    await page.click('#tombol-tambah-zona');
    await clickAt(page, 400, 300);
    await page.waitForSelector('.kal-z-lingkar');
    await drag(page, [400, 300], [520, 360]);
    // The handle sits on the circle's right edge.
    const handle = await page.locator('.kal-z-pegangan').evaluate((h) => [Number(h.getAttribute('cx')), Number(h.getAttribute('cy'))]);
    await drag(page, handle, [600, 360]);
    await page.fill('.kal-zona-baris .isi-kanal', '2');
    await page.fill('.kal-zona-baris .isi-label', 'Kiri');
    await snap(page, 'kalibrasi_zona');
    await page.click('#tombol-simpan-zona');
    await page.waitForSelector('#pesan-baja.pesan-berhasil');
    const zones = readJson(app.dataDir, 'zone.json');
    assert.equal(zones.version, 2);
    assert.equal(zones.zones.length, 1);
    const [z] = zones.zones;
    near(z.cx, 520, 'cx');
    near(z.cy, 360, 'cy');
    near(z.r, 80, 'r');
    assert.deepEqual([z.device_id, z.channel, z.label], [1, 2, 'Kiri']);
    await eventually(async () => assert.match(await page.textContent('#perlu-teks'), /simpan dulu sudut kertas\.$/));

    // The corners in order, with a stray click taken back.
    await page.click('#tab-kertas');
    await clickAt(page, ...CORNERS[0]);
    await clickAt(page, 640, 400);
    assert.equal(await page.locator('.kal-k-titik').count(), 2);
    await page.click('#tombol-batal-titik');
    for (const c of CORNERS.slice(1)) await clickAt(page, ...c);
    assert.equal(await page.locator('.kal-k-titik').count(), 4);
    await snap(page, 'kalibrasi_kertas');
    await page.click('#tombol-simpan-kertas');
    await page.waitForSelector('#pesan-kertas.pesan-berhasil');
    const points = readJson(app.dataDir, 'paper_calib.json').points;
    assert.equal(points.length, 4);
    points.forEach(([x, y], i) => {
      near(x, CORNERS[i][0], `corner ${i + 1} x`);
      near(y, CORNERS[i][1], `corner ${i + 1} y`);
    });

    // Both saved: the page offers the session again, and it starts.
    await page.waitForSelector('#perlu-lanjut', { state: 'visible' });
    await Promise.all([page.waitForURL('**/sesi/baru?mode=campuran'), page.click('#perlu-lanjut')]);
    assert.ok(await page.isChecked('input[name="target"][value="campuran"]'));
    await page.fill('#nama', 'Ani');
    await Promise.all([page.waitForURL('**/sesi/live', { waitUntil: 'domcontentloaded' }), page.click('button:has-text("Mulai")')]);
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});

test('without a working camera the page says what to check instead of a blank picture', { timeout: 60000 }, async () => {
  const app = await startApp({ seed: false });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${app.base}/kalibrasi`);
    await page.waitForSelector('#kosong-saran', { state: 'visible', timeout: 20000 });
    assert.equal(await page.textContent('#kosong-judul'), 'Kamera tidak bisa dibuka');
    assert.match(await page.textContent('#kosong-saran'), /tablet[\s\S]*izin kamera[\s\S]*kamera lain/);
    assert.ok(await page.isHidden('#video'));
    assert.ok(await page.isVisible('#tombol-nyalakan'));
    await snap(page, 'kalibrasi_tanpa_kamera');
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
