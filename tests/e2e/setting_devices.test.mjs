// The device tab of the settings page against a simulated popper board: a board list is edited
// and saved, the simulated board shows up online with its channels, a channel knocked down from
// the page falls on the board, and a board that does not answer is explained.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { eventually, sharedAppAndBrowser, snap, texts } from './lib/harness.mjs';
import { startSimulator } from './lib/popper_sim.mjs';

const env = sharedAppAndBrowser();

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

let sim = null;
before(async () => {
  sim = await startSimulator(['--channels', '3', '--disconnected', '3']);
});
after(() => sim?.stop());

function card(page, n) {
  return page.locator('.papan-kartu').nth(n);
}

test('the device tab saves a board list, shows a simulated board online and knocks its channel down', { timeout: 90000 }, async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/setting`);
  assert.equal(await page.getAttribute('#tab-perangkat', 'aria-selected'), 'true');
  assert.ok(await page.isHidden('#panel-pembaruan'));
  await eventually(async () => assert.ok(await page.isVisible('#papan-kosong')));

  await page.click('#tombol-tambah');
  const first = card(page, 0);
  assert.equal(await first.locator('.isi-id').inputValue(), '1');
  await first.locator('.isi-nama').fill('Popper kiri');
  await first.locator('.isi-ip').fill(` ${sim.address}/ `);
  assert.ok(await page.isVisible('#belum-disimpan'));
  await page.click('#tombol-simpan');
  await eventually(async () => assert.match(await page.textContent('#pesan-perangkat'), /Daftar papan tersimpan \(1 papan\)/));
  assert.ok(await page.isHidden('#belum-disimpan'));
  assert.deepEqual(JSON.parse(readFileSync(path.join(env.app.dataDir, 'devices.json'), 'utf8')), {
    devices: [{ id: 1, name: 'Popper kiri', ip: `${sim.address}/`, enabled: true }],
  });

  // Online with its three channels; the third is not connected on the board.
  await eventually(async () => {
    assert.equal((await first.locator('.lencana-keadaan').textContent()).trim(), 'Terhubung');
    assert.deepEqual(await texts(page, '.papan-kartu >> nth=0 >> .channel-nama'), ['CH1', 'CH2', 'CH3']);
  });
  assert.deepEqual(await texts(page, '.papan-kartu >> nth=0 >> .channel-keadaan'), ['TEGAK', 'TEGAK', 'TIDAK TERSAMBUNG']);
  assert.match(await first.locator('.papan-info').textContent(), /3 channel, 2 tersambung/);
  await snap(page, 'setting_perangkat');

  const ch2 = first.locator('.channel[data-ch="2"]');
  await ch2.locator('[data-aksi="hit"]').click();
  await eventually(async () => assert.ok(sim.requests().includes('POST /hit?ch=2'), sim.requests().join('\n')));
  assert.equal((await sim.status()).channels[1].state, 'down');
  await eventually(async () => assert.match(await ch2.locator('.channel-keadaan').textContent(), /^ROBOH/));

  await first.locator('.channel[data-ch="1"] [data-aksi="test"]').click();
  await eventually(async () =>
    assert.match(await first.locator('.channel[data-ch="1"] .channel-hasil').textContent(), /plat bergerak/),
  );
  await ch2.locator('[data-aksi="reset"]').click();
  await eventually(async () => assert.equal((await sim.status()).channels[1].state, 'up'));

  // A second board that does not answer is explained rather than left blank.
  await page.click('#tombol-tambah');
  const second = card(page, 1);
  assert.equal(await second.locator('.isi-id').inputValue(), '2');
  await second.locator('.isi-ip').fill(`127.0.0.1:${await freePort()}`);
  await page.click('#tombol-simpan');
  await eventually(async () => {
    assert.equal((await second.locator('.lencana-keadaan').textContent()).trim(), 'Tidak terjangkau');
    assert.match(await second.locator('.papan-galat').textContent(), /Periksa alamatnya/);
  });
  assert.equal(await second.locator('.channel').count(), 0);

  // A refused save says why and leaves the stored list as it was.
  await second.locator('.isi-id').fill('1');
  await page.click('#tombol-simpan');
  await eventually(async () => assert.match(await page.textContent('#pesan-perangkat'), /id\/ip tidak valid atau dobel/));
  assert.equal(JSON.parse(readFileSync(path.join(env.app.dataDir, 'devices.json'), 'utf8')).devices.length, 2);

  // Switching the board off and removing a board are saved like any other change.
  await second.locator('.tombol-hapus').click();
  await first.locator('.isi-aktif').uncheck();
  await page.click('#tombol-simpan');
  await eventually(async () => assert.equal((await first.locator('.lencana-keadaan').textContent()).trim(), 'Nonaktif'));
  assert.deepEqual(JSON.parse(readFileSync(path.join(env.app.dataDir, 'devices.json'), 'utf8')).devices, [
    { id: 1, name: 'Popper kiri', ip: `${sim.address}/`, enabled: false },
  ]);
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});

test('the update tab is one click away, and opens first when the update gate sends the shooter', async () => {
  const page = await env.browser.newPage();
  await page.goto(`${env.app.base}/setting`);
  await page.click('#tab-pembaruan');
  assert.ok(await page.isVisible('#panel-pembaruan'));
  assert.ok(await page.isHidden('#panel-perangkat'));
  await page.goto(`${env.app.base}/setting?update=wajib`);
  assert.equal(await page.getAttribute('#tab-pembaruan', 'aria-selected'), 'true');
  assert.equal(await page.getAttribute('a[data-nav="setting"]', 'href'), '/setting');
  assert.deepEqual(env.browser.pageErrors, []);
  await page.close();
});
