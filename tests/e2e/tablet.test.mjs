// The calibration page's Tablet panel with stand-ins for adb and scrcpy (the adb path typed into
// the panel leads to both): pairing, connecting (which saves the address for the camera) and the
// test that shows the tablet's cameras, as a user without a terminal does it.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';

import { eventually, openBrowser, snap, startApp, texts } from './lib/harness.mjs';

function standins() {
  const dir = mkdtempSync(path.join(tmpdir(), 'vorelin-tablet-'));
  const script = (name, body) => {
    writeFileSync(path.join(dir, name), `#!/bin/sh\nd=$(dirname "$0")\necho "$*" >> "$d/${name}.args"\n${body}\n`);
    chmodSync(path.join(dir, name), 0o755);
  };
  script(
    'adb',
    [
      'case "$1" in',
      '  pair) cat > "$d/pair.stdin"; echo "Successfully paired to $2 [guid=adb-T1]";;',
      '  connect) echo "connected to $2";;',
      'esac',
    ].join('\n'),
  );
  script(
    'scrcpy',
    [
      'case "$*" in',
      "  *--version*) echo 'scrcpy 2.4 <...>';;",
      "  *--list-cameras*) echo '    --camera-id=0    (back, 4000x3000, fps=[15, 30])';",
      "    echo '    --camera-id=3    (back, 640x480, fps=[30])';;",
      'esac',
    ].join('\n'),
  );
  return dir;
}

test('the tablet is paired, connected and tested from the panel, and its address saved', { timeout: 60000 }, async () => {
  const tools = standins();
  const adb = path.join(tools, 'adb');
  const app = await startApp();
  const browser = await openBrowser();
  try {
    const page = await browser.newPage();
    await page.goto(`${app.base}/kalibrasi#tablet`);
    await page.waitForSelector('#panel-tablet', { state: 'visible' });
    // The panel starts from the address the camera uses.
    await eventually(async () => assert.equal(await page.inputValue('#tablet-alamat'), '192.168.1.50:5555'));

    // A typo is refused before anything runs.
    await page.fill('#tablet-alamat', '192.168.1.77');
    await page.fill('#tablet-adb', adb);
    await page.click('#tombol-tablet-sambung');
    await page.waitForSelector('#pesan-tablet.pesan-galat');
    assert.match(await page.textContent('#pesan-tablet'), /IP:PORT/);

    await page.fill('#tablet-alamat-pasang', '192.168.1.77:37123');
    await page.fill('#tablet-kode', '482913');
    await page.click('#tombol-tablet-pasang');
    await page.waitForSelector('#pesan-tablet.pesan-berhasil');
    assert.match(await page.textContent('#pesan-tablet'), /192\.168\.1\.77:37123 sudah dipasangkan/);
    assert.equal(readFileSync(path.join(tools, 'pair.stdin'), 'utf8'), '482913\n');

    await page.fill('#tablet-alamat', '192.168.1.77:41234');
    await page.click('#tombol-tablet-sambung');
    await eventually(async () => assert.match(await page.textContent('#pesan-tablet'), /Tersambung ke 192\.168\.1\.77:41234/));
    const settings = JSON.parse(readFileSync(path.join(app.dataDir, 'settings.json'), 'utf8'));
    assert.equal(settings.tablet_device, '192.168.1.77:41234');
    assert.equal(settings.adb_path, adb);

    await page.click('#tombol-tablet-uji');
    await page.waitForSelector('#tablet-hasil', { state: 'visible' });
    assert.deepEqual(await texts(page, '#tablet-kamera li'), [
      'Kamera 0: back, 4000x3000, fps=[15, 30]',
      'Kamera 3: back, 640x480, fps=[30]',
    ]);
    assert.match(readFileSync(path.join(tools, 'scrcpy.args'), 'utf8'), /-s 192\.168\.1\.77:41234 --list-cameras/);
    await snap(page, 'kalibrasi_tablet');
    assert.deepEqual(browser.pageErrors, []);
  } finally {
    await browser.close();
    await app.stop();
    rmSync(tools, { recursive: true, force: true });
  }
});
