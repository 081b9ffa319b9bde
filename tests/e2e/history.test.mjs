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
