// The history page's progress charts and per-drill rankings, from sessions stored through the
// live session as a shooter would.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { finishSession, postHit, sharedAppAndBrowser, snap, startSession } from './lib/harness.mjs';

const env = sharedAppAndBrowser();

test('progress charts have one point per session and rankings count misses', { timeout: 60000 }, async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/riwayat`);
  await page.waitForSelector('#pilih-perkembangan[data-siap="1"]');
  assert.equal(await page.isVisible('#perkembangan-kosong'), true, 'nothing stored: says so');

  // Three paper sessions for Rina with placed shots, one for someone else.
  const places = [[[0, 0], [30, 40]], [[0, 0], [6, 8]], [[1, 1]]];
  for (const shots of places) {
    await startSession(env.app.base, { nama: 'Rina', target: 'kertas', tipe: 'free_fire' });
    for (const [x, y] of shots) await postHit(env.app.base, 10, { x_mm: x, y_mm: y });
    await finishSession(env.app.base);
  }
  await startSession(env.app.base, { nama: 'Adi', target: 'kertas', tipe: 'free_fire' });
  await postHit(env.app.base, 7);
  await finishSession(env.app.base);

  await page.goto(`${env.app.base}/riwayat`);
  await page.waitForSelector('#pilih-perkembangan[data-siap="1"]');
  await page.selectOption('#perkembangan-nama', 'Rina');
  await page.selectOption('#perkembangan-target', 'kertas');
  await page.waitForFunction(() => document.querySelectorAll('[data-ukuran="skor"] circle.titik').length === 3);
  await snap(page, 'riwayat-perkembangan');
  assert.equal(await page.isVisible('#perkembangan-kosong'), false);
  // Group size only where two or more shots were placed: the third session has a single shot.
  const spread = await page.$$eval('[data-ukuran="sebaran_mm"] circle.titik', (cs) => cs.map((c) => Number(c.dataset.nilai)));
  assert.deepEqual(spread, [50, 10]);
  const xs = await page.$$eval('[data-ukuran="skor"] circle.titik', (cs) => cs.map((c) => Number(c.getAttribute('cx'))));
  assert.ok(xs[0] < xs[1] && xs[1] < xs[2], 'oldest on the left');

  // One session: a single point, still drawn.
  await page.selectOption('#perkembangan-nama', 'Adi');
  await page.waitForFunction(() => document.querySelectorAll('[data-ukuran="skor"] circle.titik').length === 1);

  // The free-fire drill ranks by score and names the penalty used for challenges.
  assert.match(await page.textContent('#legenda-hukuman'), /\+1 dtk per meleset/);
  const names = await page.$$eval('.tabel-drill[data-tipe="free_fire"] tbody tr', (rs) => rs.map((r) => r.dataset.namaDrill));
  assert.deepEqual(names, ['Rina', 'Adi']);
  await page.close();
});
