// The update tab of the settings page: the installed version and what the last check found, the
// explanation a mandatory update leads to from every page, an apply whose failure is explained,
// the outcome of the last update, and on a packaged Linux install the verified package download
// with the command that installs it.
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, sharedAppAndBrowser, snap, startApp } from './lib/harness.mjs';

const env = sharedAppAndBrowser();

function writeData(name, value) {
  writeFileSync(path.join(env.app.dataDir, name), JSON.stringify(value));
}

function removeData(name) {
  rmSync(path.join(env.app.dataDir, name), { force: true });
}

function cacheRelease(app) {
  writeData('update_cache.json', { checked_at: 1700000000, ok: true, app, firmware: { version: '2.3.0' } });
}

const RELEASE = {
  version: '1.2.0',
  notes: 'Deteksi laser lebih cepat',
  available: true,
  file: { url: '/files/vorelin-app-1.2.0.zip', sha256: '00', sig: 'AA==' },
};

// Opens the settings page and, when the page has tabs, the update tab.
async function openUpdateTab(page, url = '/setting', base = env.app.base) {
  await page.goto(`${base}${url}`);
  const panel = page.locator('#pembaruan');
  if (!(await panel.isVisible())) {
    const tab = page.getByRole('tab', { name: /Pembaruan/ });
    if (await tab.count()) await tab.first().click();
  }
  await panel.waitFor({ state: 'visible' });
  return panel;
}

async function text(page, selector) {
  return (await page.locator(selector).textContent()).trim();
}

test('with no release known the tab shows the installed version and nothing to apply', { timeout: 60000 }, async () => {
  removeData('update_cache.json');
  removeData('update_result.json');
  const page = await env.browser.newPage();
  await openUpdateTab(page);
  await eventually(async () => assert.equal(await text(page, '#pembaruan-versi-kini'), '1.0.0'));
  assert.equal(await text(page, '#pembaruan-diperiksa'), 'belum pernah');
  assert.equal(await page.locator('#pembaruan-pasang').isVisible(), false);
  assert.equal(await page.locator('#pembaruan-wajib').isVisible(), false);
  assert.equal(await page.locator('#pembaruan-hasil').isVisible(), false);

  // A check without a configured release server leaves the status as it was, and says why.
  await page.click('#pembaruan-periksa');
  await eventually(async () => assert.equal(await text(page, '#pembaruan-periksa'), 'Periksa sekarang'));
  assert.equal(await text(page, '#pembaruan-versi-baru'), '—');
  assert.match(await text(page, '#pembaruan-alasan'), /Server rilis belum diatur/);
  await page.close();
});

test('an available release shows its version and notes, and a failed apply says why', { timeout: 60000 }, async () => {
  cacheRelease(RELEASE);
  const page = await env.browser.newPage();
  await openUpdateTab(page);
  await eventually(async () => assert.equal(await text(page, '#pembaruan-versi-tersedia'), '1.2.0'));
  assert.equal(await text(page, '#pembaruan-catatan'), 'Deteksi laser lebih cepat');
  assert.equal(await text(page, '#pembaruan-firmware'), '2.3.0');
  assert.equal(await page.locator('#pembaruan-lencana-wajib').isVisible(), false);
  assert.notEqual(await text(page, '#pembaruan-diperiksa'), 'belum pernah');
  await snap(page, 'setting-update-tersedia');

  // The test build names no release server, so the download cannot start; the page explains
  // and lets the user try again.
  await page.click('#pembaruan-pasang');
  await eventually(async () => assert.equal(await page.locator('#pembaruan-galat').isVisible(), true));
  assert.match(await text(page, '#pembaruan-galat-teks'), /\S/);
  assert.equal(await page.locator('#pembaruan-proses').isVisible(), false);
  assert.equal(await page.locator('#pembaruan-pasang').isEnabled(), true);
  await snap(page, 'setting-update-gagal');
  await page.close();
});

test('after a hand-over the tab shows progress until the new version answers, then reloads', { timeout: 60000 }, async () => {
  cacheRelease(RELEASE);
  removeData('update_result.json');
  const page = await env.browser.newPage();
  // The hand-over and the restart are played by the browser: the apply succeeds, the server is
  // away for two polls, then version 1.2.0 answers.
  let versionCalls = 0;
  await page.route('**/api/update/apply', (route) =>
    route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({ ok: true, applying: true, error: null, manual: false, server_url: '' }),
    }),
  );
  await page.route('**/api/version', (route) => {
    versionCalls += 1;
    if (versionCalls <= 2) return route.abort('connectionrefused');
    return route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"1.2.0"}' });
  });
  await openUpdateTab(page);
  await eventually(async () => assert.equal(await page.locator('#pembaruan-pasang').isVisible(), true));
  await page.evaluate(() => {
    window.belumDimuatUlang = true;
  });
  await page.click('#pembaruan-pasang');
  await eventually(async () => assert.equal(await page.locator('#pembaruan-proses').isVisible(), true));
  assert.match(await text(page, '#pembaruan-langkah'), /\S/);
  await snap(page, 'setting-update-memasang');
  await eventually(async () => assert.equal(await page.evaluate(() => window.belumDimuatUlang), undefined), {
    timeout: 30000,
  });
  assert.ok(versionCalls >= 3);
  await page.close();
});

test('a mandatory release sends every page to the update tab, which explains why', { timeout: 60000 }, async () => {
  cacheRelease({ ...RELEASE, min_version: '1.1.0' });
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/riwayat`);
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).search, '/setting?update=wajib');
  await openUpdateTab(page, '/setting?update=wajib');
  await eventually(async () => assert.equal(await page.locator('#pembaruan-wajib').isVisible(), true));
  assert.equal(await page.locator('#pembaruan-lencana-wajib').isVisible(), true);
  assert.equal(await page.locator('#pembaruan-pasang').isVisible(), true);
  await snap(page, 'setting-update-wajib');

  // Once no mandatory release is known the pages open again.
  removeData('update_cache.json');
  await page.goto(`${env.app.base}/riwayat`);
  assert.equal(new URL(page.url()).pathname, '/riwayat');
  await page.close();
});

test('the outcome of the last update is shown', { timeout: 60000 }, async () => {
  removeData('update_cache.json');
  writeData('update_result.json', { ok: true, old: '0.9.0', new: '1.0.0', error: null });
  const page = await env.browser.newPage();
  await openUpdateTab(page);
  await eventually(async () => assert.match(await text(page, '#pembaruan-hasil'), /0\.9\.0 → 1\.0\.0 berhasil/));

  writeData('update_result.json', { ok: false, old: '1.0.0', new: '1.2.0', error: 'start_failed' });
  await page.reload();
  await eventually(async () => assert.match(await text(page, '#pembaruan-hasil'), /gagal/));
  removeData('update_result.json');
  await page.close();
  assert.deepEqual(env.browser.pageErrors, []);
});

test('a Linux install downloads the verified package and shows the command that installs it', { timeout: 60000 }, async () => {
  // An installed program of its own, whose release server publishes a signed 1.2.0 package.
  const linux = await startApp({ args: ['--linux-deb', '1.2.0'] });
  try {
    const page = await env.browser.newPage();
    await openUpdateTab(page, '/setting', linux.base);
    await page.click('#pembaruan-periksa');
    await eventually(async () => assert.equal(await page.locator('#pembaruan-unduh-deb').isVisible(), true));
    assert.equal(await page.locator('#pembaruan-pasang').isVisible(), false);
    assert.match(await text(page, '#pembaruan-tak-terpasang-teks'), /paket sistem/);
    assert.equal(await page.locator('#pembaruan-deb').isVisible(), false);

    await page.click('#pembaruan-unduh-deb');
    await eventually(async () => assert.equal(await page.locator('#pembaruan-deb').isVisible(), true));
    const command = await text(page, '#pembaruan-perintah');
    assert.equal(command, `sudo apt install ${path.join(linux.dataDir, 'updates', 'vorelin_1.2.0_amd64.deb')}`);
    assert.equal(await page.locator('#pembaruan-galat').isVisible(), false);
    assert.equal(await page.locator('#pembaruan-proses').isVisible(), false);
    await snap(page, 'setting-update-linux-deb');

    // The status remembers it: a reload shows the same command.
    await page.reload();
    await eventually(async () => assert.equal(await text(page, '#pembaruan-perintah'), command));
    await page.close();
  } finally {
    await linux.stop();
  }
  assert.deepEqual(env.browser.pageErrors, []);
});
