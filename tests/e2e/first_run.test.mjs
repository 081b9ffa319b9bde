// A new user's home page: the first steps with their state and links, advancing as each is done,
// gone once the first session is stored.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { finishSession, openBrowser, postHit, snap, startApp, startSession } from './lib/harness.mjs';

test('the first-run steps advance as each is done and go with the first stored session', { timeout: 90000 }, async () => {
  const app = await startApp({ seed: false });
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    const done = async () =>
      page.$$eval('#langkah-awal [data-kunci]', (items) =>
        Object.fromEntries(items.map((li) => [li.dataset.kunci, li.dataset.selesai === '1'])),
      );
    await page.goto(`${app.base}/`);
    await snap(page, 'beranda_langkah_awal');
    assert.deepEqual(await done(), { cetak: false, kamera: false, kalibrasi: false, uji: false });
    for (const [kunci, href] of [['cetak', '/sasaran.pdf'], ['kamera', '/kalibrasi#kamera'], ['kalibrasi', '/kalibrasi'], ['uji', '/kalibrasi#uji']]) {
      assert.equal(await page.getAttribute(`[data-kunci="${kunci}"] a`, 'href'), href);
    }

    const pdf = await fetch(`${app.base}/sasaran.pdf`);
    assert.equal(pdf.status, 200);
    assert.equal(pdf.headers.get('content-type'), 'application/pdf');
    writeFileSync(path.join(app.dataDir, 'paper_calib.json'), JSON.stringify({ points: [[0, 0], [640, 0], [640, 480], [0, 480]] }));
    await page.reload();
    assert.deepEqual(await done(), { cetak: true, kamera: false, kalibrasi: true, uji: false });

    await startSession(app.base, { nama: 'Pertama', target: 'kertas', tipe: 'free_fire' });
    await postHit(app.base, 9);
    await finishSession(app.base);
    await page.reload();
    assert.equal(await page.locator('#langkah-awal').count(), 0);
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
  }
});
