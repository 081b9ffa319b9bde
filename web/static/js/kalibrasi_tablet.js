// The calibration page's Tablet panel: pairing with the tablet's code, connecting to its address
// (which the app saves and the tablet camera then uses) and the test that lists its cameras.
// One step at a time: the buttons wait while one runs, and the app refuses a second one anyway.
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const TOMBOL = ['tombol-tablet-pasang', 'tombol-tablet-sambung', 'tombol-tablet-uji'];
  const NAMA_LANGKAH = {
    adb: 'Program adb',
    scrcpy: 'Program scrcpy',
    pasang: 'Pairing',
    sambung: 'Menyambung',
    uji: 'Uji kamera',
  };

  async function jalankan(url, body) {
    const opsi = body === undefined ? { cache: 'no-store' } : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    };
    let status = 0;
    let data = {};
    try {
      const res = await fetch(url, opsi);
      status = res.status;
      data = await res.json();
    } catch (e) {
      data = data || {};
    }
    return { status, data: data || {} };
  }

  function pesan(teks, jenis) {
    const el = $('pesan-tablet');
    el.hidden = !teks;
    el.textContent = teks || '';
    el.className = 'pesan' + (jenis === 'galat' ? ' pesan-galat' : jenis === 'ok' ? ' pesan-berhasil' : '');
  }

  // A missing or old program stays said above the fields until a step finds it fixed.
  function alat(teks) {
    const el = $('tablet-alat');
    el.hidden = !teks;
    el.textContent = teks || '';
  }

  function gagal(r) {
    const d = r.data;
    if (!d.error) return pesan('Gagal (HTTP ' + r.status + ')', 'galat');
    const langkah = NAMA_LANGKAH[d.langkah];
    pesan((langkah ? langkah + ' gagal: ' : '') + d.error, 'galat');
    if (d.perlu_dipasang) alat(d.error + ' Yang perlu dipasang: ' + d.perlu_dipasang + '.');
  }

  async function langkah(url, body, berhasil) {
    for (const id of TOMBOL) $(id).disabled = true;
    $('tablet-jalan').hidden = false;
    pesan('');
    try {
      const r = await jalankan(url, body);
      if (r.status === 200 && r.data.ok) berhasil(r.data);
      else gagal(r);
    } finally {
      $('tablet-jalan').hidden = true;
      for (const id of TOMBOL) $(id).disabled = false;
    }
  }

  function pasang() {
    const kode = $('tablet-kode').value.trim();
    const body = { alamat: $('tablet-alamat-pasang').value.trim(), kode };
    const adb = $('tablet-adb').value.trim();
    if (adb) body.adb = adb;
    return langkah('/api/tablet/pasang', body, (d) => {
      $('tablet-kode').value = '';
      pesan('Tablet ' + d.alamat + ' sudah dipasangkan. Sekarang isi alamat tablet lalu tekan Sambungkan.', 'ok');
      // The connect address has the same host as the pairing one, on another port.
      const alamat = $('tablet-alamat');
      if (!alamat.value.trim()) alamat.value = d.alamat.replace(/:\d+$/, ':');
    });
  }

  function sambung() {
    const body = { alamat: $('tablet-alamat').value.trim(), adb: $('tablet-adb').value.trim() };
    return langkah('/api/tablet/sambung', body, (d) => {
      $('tablet-alamat').value = d.alamat;
      alat(d.peringatan || '');
      pesan('Tersambung ke ' + d.alamat + '. Alamat disimpan dan dipakai kamera tablet mulai sekarang ' +
        '(tekan "Nyalakan ulang" bila gambarnya belum tampil). Tekan Uji untuk melihat kamera tablet.', 'ok');
    });
  }

  function uji() {
    return langkah('/api/tablet/uji', undefined, (d) => {
      alat('');
      const daftar = $('tablet-kamera');
      daftar.replaceChildren();
      for (const k of d.kamera || []) {
        const li = document.createElement('li');
        li.textContent = 'Kamera ' + k.id + ': ' + k.label;
        daftar.appendChild(li);
      }
      $('tablet-hasil').hidden = false;
      pesan('Tablet ' + d.alamat + ' menjawab (scrcpy ' + d.scrcpy + ').', 'ok');
    });
  }

  document.addEventListener('DOMContentLoaded', async () => {
    if (!$('panel-tablet')) return;
    $('tombol-tablet-pasang').addEventListener('click', pasang);
    $('tombol-tablet-sambung').addEventListener('click', sambung);
    $('tombol-tablet-uji').addEventListener('click', uji);
    const r = await jalankan('/api/tablet');
    if (r.status === 200) {
      if (!$('tablet-alamat').value) $('tablet-alamat').value = r.data.alamat || '';
      if (!$('tablet-adb').value) $('tablet-adb').value = r.data.adb || '';
    }
  });
})();
