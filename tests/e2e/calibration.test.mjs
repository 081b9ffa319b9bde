// The calibration page as a first-time user meets it: a session on both targets is sent here,
// the popper zone and the paper corners are drawn on the video (shown smaller than the camera
// picture), and the coordinates stored are camera-frame pixels; the session then starts.
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, openBrowser, snap, startApp, startSession, texts } from './lib/harness.mjs';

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

    // The form says so before "Mulai", and leads to the calibration the target needs.
    const page = await browser.newPage();
    await page.goto(`${app.base}/sesi/baru?mode=campuran`);
    await page.waitForSelector('#perlu-kalibrasi', { state: 'visible' });
    assert.deepEqual(await texts(page, '[data-siap]'), ['perlu kalibrasi', 'perlu kalibrasi', 'perlu kalibrasi']);
    assert.match(await page.textContent('#perlu-kalibrasi-teks'), /zona popper dan sudut kertas/);
    await Promise.all([page.waitForURL('**/kalibrasi?perlu=campuran'), page.click('#perlu-kalibrasi-tautan')]);
    await page.waitForSelector('#video', { state: 'visible', timeout: 20000 });
    await eventually(async () => assert.equal(await page.textContent('#ukuran-kamera'), '1280 × 720 piksel'));
    assert.match(await page.textContent('#perlu-teks'), /zona popper dan sudut kertas/);
    assert.ok(await page.isHidden('#perlu-lanjut'));
    const shown = await page.locator('#video').boundingBox();
    assert.ok(shown.width < CAMERA.w - 100, `the video is shown at ${shown.width} px, not the camera's width`);

    // Two boards registered on this computer: the zone's board is chosen from them.
    const boards = [
      { id: 1, name: 'Kiri', ip: '127.0.0.1', enabled: true },
      { id: 4, name: 'Tengah', ip: '127.0.0.1', enabled: true },
    ];
    writeFileSync(path.join(app.dataDir, 'devices.json'), JSON.stringify({ devices: boards }));
    await page.reload();
    await page.waitForSelector('#video', { state: 'visible', timeout: 20000 });

    // A zone: placed, moved, resized, then given a board, a channel and a label.
    await page.click('#tab-baja');
    await page.click('#tombol-tambah-zona');
    await clickAt(page, 400, 300);
    await page.waitForSelector('.kal-z-lingkar');
    await drag(page, [400, 300], [520, 360]);
    // The handle sits on the circle's right edge.
    const handle = await page.locator('.kal-z-pegangan').evaluate((h) => [Number(h.getAttribute('cx')), Number(h.getAttribute('cy'))]);
    await drag(page, handle, [600, 360]);
    await page.selectOption('.kal-zona-baris .isi-papan', '4');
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
    assert.deepEqual([z.device_id, z.channel, z.label], [4, 2, 'Kiri']);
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

    // Corners clicked well off the target's (one by about 8 % of its width): the page shows where
    // the markers put them and asks; nothing is saved until the user keeps their own.
    await page.click('#tombol-ulang-titik');
    const off = CORNERS.map(([x, y]) => [x, y]);
    off[2][0] += 40;
    for (const c of off) await clickAt(page, ...c);
    await page.click('#tombol-simpan-kertas');
    await page.waitForSelector('#konfirmasi-kertas', { state: 'visible' });
    assert.match(await page.textContent('#konfirmasi-kertas-teks'), /siku/);
    assert.equal(await page.locator('circle.kal-k-saran').count(), 4);
    assert.deepEqual(readJson(app.dataDir, 'paper_calib.json').points, points);
    await snap(page, 'kalibrasi_kertas_tanya');
    await page.click('#tombol-paksa-kertas');
    await page.waitForSelector('#pesan-kertas.pesan-berhasil');
    assert.ok(await page.isHidden('#konfirmasi-kertas'));
    near(readJson(app.dataDir, 'paper_calib.json').points[2][0], off[2][0], 'kept corner 3 x');

    // From the markers: the rings are shown first, saved on the second button.
    await page.click('#tombol-penanda');
    await page.waitForSelector('#tombol-simpan-penanda', { state: 'visible' });
    assert.equal(await page.locator('.kal-k-cincin').count(), 10);
    near(readJson(app.dataDir, 'paper_calib.json').points[2][0], off[2][0], 'corner 3 x before the marker save');
    await snap(page, 'kalibrasi_kertas_penanda');
    await page.click('#tombol-simpan-penanda');
    await page.waitForSelector('#pesan-kertas.pesan-berhasil');
    readJson(app.dataDir, 'paper_calib.json').points.forEach(([x, y], i) => {
      near(x, CORNERS[i][0], `marker corner ${i + 1} x`);
      near(y, CORNERS[i][1], `marker corner ${i + 1} y`);
    });

    // Both saved: the page offers the session again, and it starts.
    await page.waitForSelector('#perlu-lanjut', { state: 'visible' });
    await Promise.all([page.waitForURL('**/sesi/baru?mode=campuran'), page.click('#perlu-lanjut')]);
    assert.ok(await page.isChecked('input[name="target"][value="campuran"]'));
    await eventually(async () => assert.deepEqual(await texts(page, '[data-siap]'), ['siap', 'siap', 'siap']));
    assert.ok(await page.isHidden('#perlu-kalibrasi'));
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

test('a session whose camera failed offers a retry and the camera picker; the log has every camera status', { timeout: 60000 }, async () => {
  const app = await startApp();
  const browser = await openBrowser();
  try {
    await startSession(app.base, { nama: 'Ani', target: 'kertas', tipe: 'free_fire' });
    const page = await browser.newPage();
    await page.goto(`${app.base}/sesi/live`);
    await page.waitForSelector('#video-kosong-saran', { state: 'visible', timeout: 20000 });
    assert.equal(await page.getAttribute('#video-kosong-saran a', 'href'), '/kalibrasi#kamera');
    const failures = () => app.log().split('\n').filter((l) => /^\[kamera\] gagal/.test(l)).length;
    await eventually(() => assert.equal(failures(), 1));
    assert.match(app.log(), /^\[kamera\] menyalakan kamera/m);

    await page.click('#tombol-kamera-ulang');
    await page.waitForSelector('#kamera-ulang-pesan', { state: 'visible' });
    assert.equal(await page.textContent('#kamera-ulang-pesan'), 'Menyalakan kamera lagi…');
    // The camera was opened again for the same session, and failed again.
    await eventually(() => assert.equal(failures(), 2));
    assert.equal((await (await fetch(`${app.base}/api/state`)).json()).aktif, true);

    await Promise.all([page.waitForURL('**/kalibrasi#kamera'), page.click('#video-kosong-saran a')]);
    await page.waitForSelector('#panel-kamera', { state: 'visible' });
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});

test('a webcam with the standard detection gets the adaptive one recommended, taken with one click', { timeout: 60000 }, async () => {
  const app = await startApp({ seed: false });
  const browser = await openBrowser();
  try {
    const post = (route, body) =>
      fetch(`${app.base}${route}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    assert.equal((await post('/api/kamera/pilih', { type: 'webcam', id: 0 })).status, 200);
    assert.equal((await post('/api/kalibrasi/deteksi', { mode: 'standar' })).status, 200);
    const page = await browser.newPage();
    await page.goto(`${app.base}/kalibrasi`);
    await page.waitForSelector('#saran-adaptif', { state: 'visible' });
    await snap(page, 'kalibrasi_saran_adaptif');
    await page.click('#tombol-pakai-adaptif');
    await page.waitForSelector('#saran-adaptif', { state: 'hidden' });
    await page.reload();
    await eventually(async () => assert.ok(await page.isChecked('input[name="deteksi"][value="adaptif"]')));
    assert.ok(await page.isHidden('#saran-adaptif'));

    // A tablet camera needs no such advice.
    assert.equal((await post('/api/kalibrasi/deteksi', { mode: 'standar' })).status, 200);
    assert.equal((await post('/api/kamera/pilih', { type: 'tablet', id: 3 })).status, 200);
    await page.reload();
    await page.waitForTimeout(300);
    assert.ok(await page.isHidden('#saran-adaptif'));
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
