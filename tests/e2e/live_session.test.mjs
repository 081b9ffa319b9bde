// A session from the new-session form to the history, as a shooter would run it: the form,
// the live page following hits posted to /api/hit, and the two ways of leaving the live page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { eventually, finishSession, getState, postHit, sharedAppAndBrowser, snap, startSession, texts } from './lib/harness.mjs';

const env = sharedAppAndBrowser();

async function showsText(page, selector, expected) {
  await eventually(async () => assert.equal((await page.textContent(selector)).trim(), expected, selector));
}

test('a shot-count challenge started from the form is scored live and leaves for the history when complete', { timeout: 60000 }, async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/sesi/baru?mode=kertas`);
  await snap(page, 'sesi_baru');
  assert.ok(await page.isChecked('input[name="target"][value="kertas"]'));
  assert.ok(await page.isHidden('#isian-challenge'), 'challenge rules are hidden for free fire');

  await page.fill('#nama', 'Rina <i>');
  await page.check('input[name="tipe"][value="challenge"]');
  assert.ok(await page.isVisible('#isian-challenge'), 'challenge rules appear for a challenge');
  await page.check('input[name="challenge_kind"][value="shot_count"]');
  await page.fill('#target_tembakan', '3');
  await snap(page, 'sesi_baru_challenge');
  // A double click on "Mulai" sends the form once.
  let starts = 0;
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/sesi/mulai')) starts += 1;
  });
  await Promise.all([page.waitForURL('**/sesi/live', { waitUntil: 'domcontentloaded' }), page.dblclick('button:has-text("Mulai")')]);
  assert.equal(starts, 1);

  // The name is shown as typed, never interpreted as markup.
  assert.equal(await page.textContent('#live-nama'), 'Rina <i>');
  assert.equal(await page.locator('#live-nama i').count(), 0);
  assert.equal((await page.textContent('#live-mode')).trim(), 'Sasaran Kertas · Challenge');
  await showsText(page, '#sisa', '3');
  await showsText(page, '#timer', '0,0');
  // The test server has no camera: the video area explains instead of showing a broken image.
  await eventually(async () => {
    assert.ok(await page.isVisible('#video-kosong'));
    assert.match(await page.textContent('#video-kosong'), /Kamera belum aktif[\s\S]*gagal buka kamera IR/);
  });

  await postHit(env.app.base, 10);
  await showsText(page, '#skor', '10');
  await showsText(page, '#sisa', '2');
  await postHit(env.app.base, 0);
  await showsText(page, '#sisa', '1');
  await showsText(page, '#akurasi', '50%');
  assert.deepEqual(await texts(page, '#daftar-tembakan li'), ['10', '0']);
  assert.equal(await page.textContent('#skor'), '10');
  await snap(page, 'live_challenge');

  const last = await postHit(env.app.base, 7);
  assert.equal(last.selesai, true);
  await page.waitForSelector('#selesai-banner', { state: 'visible' });
  assert.match(await page.textContent('#selesai-detail'), /Skor 17/);
  await snap(page, 'live_selesai');
  await page.waitForURL('**/riwayat', { timeout: 20000 });
  // Arriving there through POST /sesi/selesai is what clears the completed session.
  assert.equal((await getState(env.app.base)).aktif, false);
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('a free-fire session runs its clock from the start and ends with the Selesai button', { timeout: 60000 }, async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/sesi/baru?mode=baja`);
  assert.ok(await page.isChecked('input[name="target"][value="baja"]'), 'target preselected from ?mode=');
  assert.ok(await page.isChecked('input[name="tipe"][value="free_fire"]'));
  await page.fill('#nama', 'Budi');
  await Promise.all([page.waitForURL('**/sesi/live', { waitUntil: 'domcontentloaded' }), page.click('button:has-text("Mulai")')]);

  assert.equal((await page.textContent('#live-mode')).trim(), 'Baja (Popper) · Free Fire');
  // The popper zone from the calibration is listed, standing.
  await eventually(async () => assert.deepEqual(await texts(page, '#daftar-popper li'), ['CH1Berdiri']));
  assert.ok(await page.isHidden('#ubin-sisa'), 'no remaining count in free fire');
  await eventually(async () => assert.notEqual(await page.textContent('#timer'), '0,0'), { timeout: 10000 });

  await postHit(env.app.base, 1);
  await showsText(page, '#skor', '1');
  await showsText(page, '#jumlah', '1');
  await showsText(page, '#akurasi', '100%');
  await snap(page, 'live_free_fire');

  await Promise.all([page.waitForURL('**/riwayat'), page.click('button:has-text("Selesai")')]);
  assert.equal((await getState(env.app.base)).aktif, false);
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('the form offers to keep or drop a session with shots, and a session ended elsewhere sends the live page back', { timeout: 60000 }, async () => {
  await startSession(env.app.base, { nama: 'Citra', target: 'kertas', tipe: 'free_fire' });
  await postHit(env.app.base, 7);
  const live = await env.browser.newPage();
  await live.goto(`${env.app.base}/sesi/live`, { waitUntil: 'domcontentloaded' });

  // Starting another session would replace this one: the form asks what becomes of it.
  const form = await env.browser.newPage();
  await form.goto(`${env.app.base}/sesi/baru`);
  assert.ok(await form.isVisible('#peringatan-sesi'));
  assert.equal(await form.textContent('#peringatan-nama'), 'Citra');
  assert.equal(await form.locator('button:text-is("Mulai")').count(), 0);
  assert.ok(await form.isVisible('button:has-text("Buang")'));
  await snap(form, 'sesi_baru_sesi_berjalan');
  await form.fill('#nama', 'Dewi');
  await Promise.all([
    form.waitForURL('**/sesi/live', { waitUntil: 'domcontentloaded' }),
    form.click('button:has-text("Simpan & mulai baru")'),
  ]);
  assert.equal((await getState(env.app.base)).nama, 'Dewi');
  await form.goto(`${env.app.base}/riwayat`);
  assert.ok((await texts(form, '.kol-nama')).includes('Citra'), 'the kept session is in the history');
  await form.close();

  await finishSession(env.app.base);
  await live.waitForURL('**/sesi/baru');
  assert.deepEqual(env.browser.pageErrors, []);
  await live.close();
});

test('a drill with the start signal: standby, an early flash, the beep on time, splits live, and Ulangi', { timeout: 60000 }, async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/sesi/baru?mode=kertas`);
  await page.fill('#nama', 'Dewi');
  await page.check('input[name="tipe"][value="challenge"]');
  await page.fill('#target_tembakan', '3');
  assert.ok(await page.isHidden('#isian-jeda'), 'the delay range only with the start signal');
  await page.check('#aba_aba');
  // A range the server would refuse is flagged in the form already.
  await page.fill('#jeda_min', '6');
  assert.equal(await page.$eval('#jeda_max', (el) => el.validity.valid), false);
  await page.fill('#par', '0,2');
  assert.equal(await page.$eval('#par', (el) => el.validity.valid), false);
  await page.fill('#jeda_min', '2,5');
  await page.fill('#jeda_max', '3');
  await page.fill('#par', '20');
  await Promise.all([page.waitForURL('**/sesi/live', { waitUntil: 'domcontentloaded' }), page.click('button:has-text("Mulai")')]);

  // A flash at once is before the beep (at least 2.5 s away): counted, shown, not scored.
  const early = await postHit(env.app.base, 10);
  assert.equal(early.aba.status, 'siap');
  assert.equal(early.dini, 1);
  assert.equal(early.jumlah, 0);
  assert.equal(early.skor, 0);
  if (await page.isVisible('#suara-aktifkan')) await page.click('#suara-aktifkan');
  await showsText(page, '#aba-status', 'Siap…');
  await showsText(page, '#dini', '1');
  assert.match(await page.textContent('#dini-pesan'), /Terlalu cepat/);
  await showsText(page, '#skor', '0');

  // The beep: the page measured, on its audio clock, how far it was from the server's time zero;
  // once, for the beep heard (one dropped for a better-timed one ends too, unheard).
  await eventually(async () => assert.equal((await getState(env.app.base)).aba.status, 'mulai'), { timeout: 5000 });
  let selisih = null;
  await eventually(async () => {
    selisih = await page.getAttribute('#live', 'data-bunyi-selisih');
    assert.ok(selisih !== null, 'the beep was played');
  });
  await new Promise((r) => setTimeout(r, 600));
  assert.equal(await page.getAttribute('#live', 'data-bunyi-selisih'), selisih, 'measured once');
  assert.ok(Math.abs(Number(selisih)) <= 40, `beep ${selisih} ms from time zero`);

  for (const nilai of [10, 9]) {
    await postHit(env.app.base, nilai);
    await new Promise((r) => setTimeout(r, 120));
  }
  await eventually(async () => assert.equal((await texts(page, '#daftar-split li')).length, 2));
  const st = await getState(env.app.base);
  assert.equal(st.split.length, 2);
  assert.ok(st.split[1] >= 0.1, 'the split is the time between the two shots');
  assert.match((await texts(page, '#daftar-split li'))[0], /tarik/);
  assert.notEqual((await page.textContent('#waktu-tarik')).trim(), '–');

  const last = await postHit(env.app.base, 8);
  assert.equal(last.selesai, true);
  await page.waitForSelector('#selesai-aksi', { state: 'visible' });
  assert.match(await page.textContent('#selesai-detail'), /Skor 27/);
  assert.match(await page.textContent('#selesai-par'), /3 dari 3 tembakan di dalam par/);
  // The result stays until dismissed.
  await new Promise((r) => setTimeout(r, 1800));
  assert.ok(page.url().endsWith('/sesi/live'));
  assert.ok(await page.isVisible('#selesai-banner'));

  // The space bar repeats the same drill: a new session, standing by again.
  const before = await getState(env.app.base);
  await page.keyboard.press(' ');
  await eventually(async () => {
    const again = await getState(env.app.base);
    assert.equal(again.jumlah, 0);
    assert.equal(again.nama, 'Dewi');
    assert.equal(again.challenge.target_n, 3);
    assert.notEqual(again.aba.bunyi_pada, before.aba.bunyi_pada);
  });
  await page.waitForSelector('#selesai-banner', { state: 'hidden' });
  await showsText(page, '#aba-status', 'Siap…');
  assert.deepEqual(await texts(page, '#daftar-split li'), []);

  const discarded = await fetch(`${env.app.base}/api/sesi/batal`, { method: 'POST' });
  assert.equal(discarded.status, 200);
  await page.waitForURL('**/sesi/baru');
  // The form remembers the drill.
  assert.ok(await page.isChecked('#aba_aba'));
  assert.equal(await page.inputValue('#jeda_min'), '2,5');
  assert.equal(await page.inputValue('#par'), '20');
  await page.evaluate(() => localStorage.clear());
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('the live page at 800×600 shows its numbers without scrolling, and no page scrolls sideways', { timeout: 60000 }, async () => {
  const page = await env.browser.newPage();
  await page.setViewportSize({ width: 800, height: 600 });
  await startSession(env.app.base, { nama: 'Eko', target: 'kertas', tipe: 'challenge', target_tembakan: '5', aba_aba: '1', jeda_min: '0,5', jeda_max: '0,5', par: '3' });
  await page.goto(`${env.app.base}/sesi/live`);
  await eventually(async () => assert.equal((await getState(env.app.base)).aba.status, 'mulai'));
  for (const nilai of [10, 9]) await postHit(env.app.base, nilai);
  await eventually(async () => assert.equal((await texts(page, '#daftar-split li')).length, 2));
  await snap(page, 'live_800x600');
  for (const id of ['skor', 'timer', 'sisa', 'waktu-tarik', 'split-terakhir', 'daftar-split']) {
    const box = await page.locator('#' + id).boundingBox();
    assert.ok(box && box.height > 0, `#${id} is shown`);
    assert.ok(box.y >= 0 && box.y + box.height <= 600 && box.x + box.width <= 800, `#${id} inside 800×600: ${JSON.stringify(box)}`);
  }
  // During a session the menu's link back to it stays inside the window on every page.
  assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 800);
  for (const path of ['/', '/riwayat']) {
    const other = await env.browser.newPage();
    await other.setViewportSize({ width: 800, height: 600 });
    await other.goto(`${env.app.base}${path}`);
    await other.waitForSelector('#nav-sesi', { state: 'visible' });
    const box = await other.locator('#nav-sesi').boundingBox();
    assert.ok(box.x + box.width <= 800 && box.y + box.height <= 60, `${path}: ${JSON.stringify(box)}`);
    await other.close();
  }
  // Live numbers carry names for screen readers; the running timer is not read on every tick.
  assert.equal(await page.getAttribute('#timer', 'aria-live'), 'off');

  await finishSession(env.app.base);
  // The live page leaves by itself once the session is gone; the widths are measured elsewhere.
  await page.close();
  const pages = await env.browser.newPage();
  for (const width of [800, 1024, 1280]) {
    await pages.setViewportSize({ width, height: 700 });
    for (const path of ['/', '/sesi/baru', '/riwayat', '/kalibrasi', '/setting']) {
      await pages.goto(`${env.app.base}${path}`);
      const lebar = await pages.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(lebar <= width, `${path} at ${width} px is ${lebar} px wide`);
    }
  }
  assert.deepEqual(env.browser.pageErrors, []);
  await pages.close();
});
