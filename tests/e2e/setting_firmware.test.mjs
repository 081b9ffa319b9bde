// Firmware over the air from the device tab: the test server publishes a signed firmware image
// from its own release server on loopback; a simulated board is updated from its card, the
// progress bar follows the board until it runs the new firmware, and refusals are explained.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { eventually, finishSession, sharedAppAndBrowser, snap, startSession } from './lib/harness.mjs';
import { startSimulator } from './lib/popper_sim.mjs';

const VERSION = '2.4.0';
const env = sharedAppAndBrowser(['--firmware', VERSION]);

let sim = null;
before(async () => {
  // A restart long enough for the page's once-a-second look at the board to see it.
  sim = await startSimulator(['--channels', '2', '--reboot-ms', '2500']);
});
after(() => sim?.stop());

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function post(url, body) {
  const res = await fetch(`${env.app.base}${url}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(res.status, 200, `${url} answered ${res.status}`);
  return res.json();
}

function card(page, n) {
  return page.locator('.papan-kartu').nth(n);
}

async function text(locator) {
  return ((await locator.textContent()) || '').trim();
}

test('a board is updated from its card and the progress bar follows it to the new firmware', { timeout: 90000 }, async () => {
  const unreachable = `127.0.0.1:${await freePort()}`;
  await post('/api/devices', {
    devices: [
      { id: 1, name: 'Popper kiri', ip: sim.address },
      { id: 2, name: 'Popper mati', ip: unreachable },
    ],
  });
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/setting`);
  const first = card(page, 0);

  // Before any release check nothing is known to install.
  await eventually(async () => assert.match(await text(first.locator('.firmware-info')), /server rilis belum menyediakan firmware/i));
  assert.ok(await first.locator('.tombol-firmware').isHidden());

  // The check finds the firmware; the tab reads it whenever it is shown.
  await post('/api/update/check', {});
  await page.click('#tab-pembaruan');
  await page.click('#tab-perangkat');
  await eventually(async () =>
    assert.equal(await text(first.locator('.firmware-info')), `Firmware papan 2.3.0 · firmware terbaru ${VERSION}`),
  );

  await first.locator('.tombol-firmware').click();
  // Watch what the page shows while the board works, a sample every 50 ms.
  const seen = new Set();
  await eventually(
    async () => {
      if (await first.locator('.firmware-proses').isVisible()) seen.add(await text(first.locator('.firmware-langkah')));
      assert.equal(await text(first.locator('.firmware-langkah')), `Selesai: papan kini memakai firmware ${VERSION}.`);
    },
    { timeout: 60000 },
  );
  assert.equal(await first.locator('.firmware-bar').evaluate((bar) => bar.value), 100);
  assert.ok(seen.has('Papan memulai ulang…'), [...seen].join('\n'));
  assert.equal((await sim.status()).fw, VERSION);
  assert.equal(sim.orders().length, 1);
  const order = JSON.parse(sim.orders()[0]);
  assert.deepEqual(Object.keys(order), ['url', 'size', 'sha256', 'sig', 'version']);
  assert.match(order.url, /^http:\/\/127\.0\.0\.1:\d+\/esp32_popper_2\.4\.0_ota\.bin$/);
  assert.ok(sim.requests().includes('GET /ota/status'));
  assert.equal(await first.locator('.tombol-firmware').isEnabled(), true);
  // The listing is refreshed: the card names the board's new firmware.
  await eventually(async () => assert.match(await text(first.locator('.firmware-info')), /^Firmware papan 2\.4\.0/), {
    timeout: 15000,
  });
  await snap(page, 'setting_firmware_selesai');

  // A board that does not answer: the image is ready, but nobody takes the order.
  const second = card(page, 1);
  await second.locator('.tombol-firmware').click();
  await eventually(async () =>
    assert.match(await text(second.locator('.firmware-galat')), /Papan tidak menerima perintah pembaruan/),
  );
  assert.ok(await second.locator('.firmware-proses').isHidden());
  await snap(page, 'setting_firmware_galat');

  // No update while a session is live.
  await startSession(env.app.base, { nama: 'Sari', target: 'kertas', tipe: 'free_fire' });
  try {
    await first.locator('.tombol-firmware').click();
    await eventually(async () => assert.match(await text(first.locator('.firmware-galat')), /Sesi latihan sedang berjalan/));
  } finally {
    await finishSession(env.app.base);
  }
  assert.equal(sim.orders().length, 1);
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});
