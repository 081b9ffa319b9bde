// Stored sessions as the home and history pages show them: totals, the list with each
// session's shots, and both leaderboards in their order.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { finishSession, postHit, sharedAppAndBrowser, snap, startSession, texts } from './lib/harness.mjs';

const env = sharedAppAndBrowser();

const SECONDS_2 = /^\d+,\d\d dtk$/; // a challenge time as the pages print it, e.g. "0,01 dtk"

test('home and history show two stored sessions with their totals and leaderboards', { timeout: 60000 }, async () => {
  // The better score is stored first, so the leaderboard order (best first) differs from the
  // history order (newest first).
  await startSession(env.app.base, { nama: 'Sari', target: 'kertas', tipe: 'challenge', challenge_kind: 'shot_count', target_tembakan: '2' });
  await postHit(env.app.base, 10);
  assert.equal((await postHit(env.app.base, 9)).selesai, true);
  await finishSession(env.app.base);
  await startSession(env.app.base, { nama: 'Andi <i>', target: 'kertas', tipe: 'free_fire' });
  await postHit(env.app.base, 5);
  await postHit(env.app.base, 0);
  await finishSession(env.app.base);

  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/`);
  await snap(page, 'home');
  assert.equal(await page.textContent('#stat-total-sesi'), '2');
  assert.equal(await page.textContent('#stat-total-tembakan'), '4');
  assert.equal(await page.textContent('#stat-skor-terbaik'), '19');
  assert.equal(await page.textContent('#stat-penembak'), '2');
  const bestChallenge = (await page.textContent('#stat-challenge-terbaik')).trim();
  assert.match(bestChallenge, SECONDS_2);

  await page.goto(`${env.app.base}/riwayat`);
  await snap(page, 'riwayat');
  const rows = page.locator('#daftar-sesi tbody.sesi');
  assert.equal(await rows.count(), 2);

  const andi = rows.nth(0);
  assert.equal(await andi.locator('.kol-nama').textContent(), 'Andi <i>');
  assert.equal(await andi.locator('i').count(), 0, 'a name is text, never markup');
  assert.equal((await andi.locator('.kol-mode').textContent()).trim(), 'Sasaran Kertas · Free Fire');
  assert.equal(await andi.locator('.kol-skor').textContent(), '5');
  assert.equal(await andi.locator('.kol-jumlah').textContent(), '2');
  assert.equal(await andi.locator('.kol-akurasi').textContent(), '50%');
  assert.match((await andi.locator('.kol-durasi').textContent()).trim(), /^\d+ dtk$/);
  assert.deepEqual(await andi.locator('.tembakan-nilai').allTextContents(), ['5', '0']);
  assert.equal(await andi.locator('.tembakan-t').count(), 2);
  assert.doesNotMatch(await andi.locator('.kol-waktu').textContent(), /^\d{4}-/, 'the date is written for people');

  const sari = rows.nth(1);
  assert.equal(await sari.locator('.kol-nama').textContent(), 'Sari');
  assert.equal((await sari.locator('.kol-mode').textContent()).trim(), 'Sasaran Kertas · Challenge · target 2');
  assert.equal(await sari.locator('.kol-skor').textContent(), '19');
  assert.equal(await sari.locator('.kol-akurasi').textContent(), '100%');
  assert.deepEqual(await sari.locator('.tembakan-nilai').allTextContents(), ['10', '9']);
  // A challenge's shot times count from its first shot.
  assert.equal(await sari.locator('.tembakan-t').first().textContent(), '0,00');
  // Its duration column shows the challenge time, the same one the home page called the best.
  assert.equal((await sari.locator('.kol-durasi').textContent()).trim(), bestChallenge);

  assert.deepEqual(await texts(page, '#peringkat-skor tbody .kol-nama'), ['Sari', 'Andi <i>']);
  assert.deepEqual(await texts(page, '#peringkat-skor tbody .kol-nilai'), ['19', '5']);
  assert.deepEqual(await texts(page, '#peringkat-challenge tbody .kol-nama'), ['Sari']);
  assert.deepEqual(await texts(page, '#peringkat-challenge tbody .kol-target'), ['2']);
  assert.deepEqual(await texts(page, '#peringkat-challenge tbody .kol-nilai'), [bestChallenge]);

  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('a long name without spaces wraps instead of widening any page', { timeout: 60000 }, async () => {
  const nama = 'W'.repeat(60);
  await startSession(env.app.base, { nama, target: 'kertas', tipe: 'free_fire' });
  await postHit(env.app.base, 8);
  const page = await env.browser.newPage();
  for (const url of ['/sesi/live', '/sesi/baru']) {
    await page.goto(`${env.app.base}${url}`, { waitUntil: 'domcontentloaded' });
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= page.viewportSize().width, `${url} is ${width} px wide`);
  }
  await finishSession(env.app.base);
  for (const url of ['/', '/riwayat']) {
    await page.goto(`${env.app.base}${url}`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= page.viewportSize().width, `${url} is ${width} px wide`);
  }
  assert.ok((await texts(page, '.kol-nama')).includes(nama));
  await page.close();
});

test('a stored session is deleted from the history only after the shooter confirms', { timeout: 60000 }, async () => {
  await startSession(env.app.base, { nama: 'Hapusan', target: 'kertas', tipe: 'free_fire' });
  await postHit(env.app.base, 4);
  await finishSession(env.app.base);
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/riwayat`);
  const row = page.locator('tbody.sesi', { hasText: 'Hapusan' });
  assert.equal(await row.count(), 1);

  // Declined: nothing is sent.
  let deletes = 0;
  page.on('request', (req) => {
    if (req.method() === 'POST' && req.url().endsWith('/hapus')) deletes += 1;
  });
  page.once('dialog', (d) => d.dismiss());
  await row.locator('button:has-text("Hapus")').click();
  assert.equal(deletes, 0);
  assert.equal(await page.locator('tbody.sesi', { hasText: 'Hapusan' }).count(), 1);

  page.once('dialog', (d) => {
    assert.match(d.message(), /Hapus sesi Hapusan/);
    d.accept();
  });
  await Promise.all([page.waitForNavigation(), row.locator('button:has-text("Hapus")').click()]);
  assert.ok(page.url().endsWith('/riwayat'));
  assert.equal(deletes, 1);
  assert.equal(await page.locator('tbody.sesi', { hasText: 'Hapusan' }).count(), 0);
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('a session detail page numbers every shot on the target where it landed', { timeout: 60000 }, async () => {
  // Positions in millimetres from the centre, x right, y up; the last one a miss beyond the rings.
  const shots = [
    { nilai: 10, x_mm: 2.5, y_mm: -1.5 },
    { nilai: 8, x_mm: -20, y_mm: 12 },
    { nilai: 0, x_mm: 70, y_mm: -80 },
  ];
  await startSession(env.app.base, { nama: 'Grup', target: 'kertas', tipe: 'free_fire', jarak_m: '10' });
  for (const s of shots) await postHit(env.app.base, s.nilai, { x_mm: s.x_mm, y_mm: s.y_mm });

  // Position of a mark on the drawn target, in the target's own canvas units.
  const placed = (page, svg) =>
    page.evaluate((sel) => {
      const box = document.querySelector(sel).getBoundingClientRect();
      return [...document.querySelectorAll(sel + ' .tanda-tembakan')].map((g) => {
        const r = g.querySelector('circle').getBoundingClientRect();
        return {
          no: g.querySelector('text').textContent,
          terakhir: g.classList.contains('terakhir'),
          x: ((r.x + r.width / 2 - box.x) / box.width) * 1000,
          y: ((r.y + r.height / 2 - box.y) / box.height) * 1000,
        };
      });
    }, svg);
  // 186 mm of printed canvas are 1000 units; y grows downwards on screen.
  const want = shots.map((s) => ({ x: 500 + (s.x_mm * 1000) / 186, y: 500 - (s.y_mm * 1000) / 186 }));
  const assertAt = (marks) => {
    assert.deepEqual(marks.map((m) => m.no), ['1', '2', '3']);
    marks.forEach((m, i) => {
      assert.ok(Math.abs(m.x - want[i].x) < 2 && Math.abs(m.y - want[i].y) < 2, `shot ${i + 1} at ${m.x},${m.y}`);
    });
  };

  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/sesi/live`);
  await page.waitForFunction(() => document.querySelectorAll('#sasaran-live .tanda-tembakan').length === 3);
  const live = await placed(page, '#sasaran-live');
  assertAt(live);
  assert.deepEqual(live.map((m) => m.terakhir), [false, false, true], 'the newest shot is marked');
  // The live page leaves by itself once the session ends; the history opens in a page of its own.
  await page.close();
  await finishSession(env.app.base);

  const detail = await env.browser.newPage();
  await detail.goto(`${env.app.base}/riwayat`);
  await detail.locator('#daftar-sesi tbody.sesi').first().locator('.kol-nama a').click();
  await detail.waitForSelector('#sasaran-sesi[data-siap="1"]');
  await snap(detail, 'riwayat-detail');
  assertAt(await placed(detail, '#sasaran-sesi'));
  assert.equal(await detail.locator('#sasaran-sesi .pusat-grup').count(), 1);
  assert.deepEqual(await texts(detail, '#grup-pusat span'), ['17.5', '-23.2']);
  assert.match(await detail.textContent('#grup-sebaran'), /^\d+(\.\d)? mm · \d+(\.\d+)? MOA$/);
  assert.equal(await detail.locator('#tabel-tembakan .baris-tembakan').count(), 3);

  const id = await detail.getAttribute('#detail-sesi', 'data-id');
  const missing = await fetch(`${env.app.base}/riwayat/${Number(id) + 1000}`);
  assert.equal(missing.status, 404);
  assert.deepEqual(env.browser.pageErrors, []);
  await detail.close();
});
