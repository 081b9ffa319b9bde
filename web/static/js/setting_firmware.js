// Firmware updates of the popper boards, in the device tab. Each saved board's card shows the
// board's firmware and the newest one the last release check found (/api/update/status), and a
// button that has the application download and verify the image and tell the board to fetch it
// (POST /api/popper/ota). A progress bar then follows the board's own status
// (/api/popper/ota/status) until the board reports the new firmware running, or a failure.
//
// The device tab's script draws the cards and calls VorelinFirmware.gambar() for every card it
// draws; the state of an update lives here, by board id, so redrawing a card never loses it.
(function () {
  'use strict';

  const JEDA_POLL = 1000;
  const BATAS_SUNYI = 180000; // no news from the board for this long: the update is given up

  const PESAN_GALAT = {
    sesi_berjalan: 'Sesi latihan sedang berjalan. Selesaikan sesinya dulu, lalu perbarui firmware.',
    unknown_device: 'Papan ini tidak ada di daftar tersimpan. Simpan daftar papan dulu.',
    download_no_update: 'Server rilis belum menyediakan firmware. Periksa pembaruan di tab Pembaruan dulu.',
    download_verify_failed:
      'Firmware yang diunduh tidak lolos pemeriksaan keaslian (sidik SHA-256 atau tanda tangan), jadi tidak dikirim ke papan.',
    board_unreachable:
      'Papan tidak menerima perintah pembaruan. Periksa apakah papan menyala dan satu jaringan dengan komputer ini.',
    update_required: 'Pasang dulu pembaruan aplikasi yang wajib (tab Pembaruan).',
  };

  const GALAT_PAPAN = {
    download_failed: 'papan tidak bisa mengambil firmware dari komputer ini (periksa apakah keduanya satu jaringan)',
    sha256_mismatch: 'isi firmware yang diterima papan tidak cocok dengan sidiknya',
    size_mismatch: 'ukuran firmware yang diterima papan tidak cocok',
  };

  let rilis = null; // the newest firmware manifest known, or null
  const proses = new Map(); // board id (text) -> {tahap, persen, teks, galat, ...}
  const kartu = new Map(); // board id (text) -> {el, asli, st}: the latest drawing of its card

  async function muatRilis() {
    try {
      const res = await fetch('/api/update/status', { cache: 'no-store' });
      const st = await res.json();
      rilis = st && st.firmware && typeof st.firmware === 'object' ? st.firmware : null;
    } catch (e) {
      rilis = null;
    }
    gambarUlang();
  }

  function gambarUlang() {
    for (const [id, k] of kartu) if (k.el.isConnected) gambarBagian(id, k);
  }

  // Called by the device tab for every card it draws; `st` is the board's listed state or null.
  function gambar(el, asli, st) {
    const bagian = el.querySelector('.papan-firmware');
    if (!bagian) return;
    if (!asli || asli.id === undefined || asli.id === null) {
      bagian.hidden = true;
      return;
    }
    const id = String(asli.id);
    const k = { el, asli, st };
    kartu.set(id, k);
    if (!bagian.dataset.siap) {
      bagian.dataset.siap = '1';
      el.querySelector('.tombol-firmware').addEventListener('click', () => mulai(id));
    }
    gambarBagian(id, k);
  }

  function gambarBagian(id, { el, st }) {
    const bagian = el.querySelector('.papan-firmware');
    const info = el.querySelector('.firmware-info');
    const tombol = el.querySelector('.tombol-firmware');
    const wadahProses = el.querySelector('.firmware-proses');
    const bar = el.querySelector('.firmware-bar');
    const langkah = el.querySelector('.firmware-langkah');
    const galat = el.querySelector('.firmware-galat');
    const p = proses.get(id);
    bagian.hidden = false;

    const bagianInfo = [];
    if (st && st.online && st.fw !== null && st.fw !== undefined) bagianInfo.push('Firmware papan ' + st.fw);
    if (rilis && rilis.version !== undefined) bagianInfo.push('firmware terbaru ' + rilis.version);
    else bagianInfo.push('server rilis belum menyediakan firmware');
    const teksInfo = bagianInfo.join(' · ');
    info.textContent = teksInfo.charAt(0).toUpperCase() + teksInfo.slice(1);

    const sibuk = p && (p.tahap === 'mengirim' || p.tahap === 'berjalan');
    tombol.hidden = !rilis && !p;
    tombol.disabled = !!sibuk;
    tombol.textContent = sibuk ? 'Sedang memperbarui…' : 'Perbarui firmware';

    wadahProses.hidden = !p || p.tahap === 'gagal';
    if (p && p.tahap !== 'gagal') {
      if (p.persen === null || p.persen === undefined) bar.removeAttribute('value');
      else bar.value = p.persen;
      langkah.textContent = p.teks || '';
    }
    galat.textContent = p && p.tahap === 'gagal' ? p.teks : '';
    galat.hidden = !(p && p.tahap === 'gagal');
  }

  function atur(id, keadaan) {
    proses.set(id, keadaan);
    const k = kartu.get(id);
    if (k && k.el.isConnected) gambarBagian(id, k);
  }

  async function mulai(id) {
    const lama = proses.get(id);
    if (lama && (lama.tahap === 'mengirim' || lama.tahap === 'berjalan')) return; // a second click
    const k = kartu.get(id);
    const deviceId = k ? k.asli.id : Number(id);
    atur(id, { tahap: 'mengirim', persen: null, teks: 'Mengunduh dan memeriksa firmware, lalu mengirim perintah ke papan…' });
    let status = 0;
    let isi = null;
    try {
      const res = await fetch('/api/popper/ota', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ device_id: deviceId }),
      });
      status = res.status;
      isi = await res.json().catch(() => null);
    } catch (e) {
      atur(id, { tahap: 'gagal', teks: 'Gagal: aplikasi tidak menjawab.' });
      return;
    }
    if (status !== 200 || !isi) {
      const kode = (isi && isi.error) || '';
      let teks = PESAN_GALAT[kode];
      if (!teks && kode.startsWith('download_')) teks = 'Firmware tidak bisa diunduh dari server rilis (' + kode.slice(9) + ').';
      atur(id, { tahap: 'gagal', teks: 'Gagal: ' + (teks || kode || 'server menjawab ' + status) });
      return;
    }
    if (!isi.ok) {
      atur(id, { tahap: 'gagal', teks: 'Papan menolak perintah pembaruan firmware ' + (isi.version || '') + '.' });
      return;
    }
    const versi = isi.version;
    atur(id, {
      tahap: 'berjalan',
      persen: 0,
      teks: 'Papan menerima perintah; menunggu papan mengambil firmware ' + versi + '…',
      versi,
      kabarTerakhir: Date.now(),
      tandaTerakhir: '',
    });
    setTimeout(() => pantau(id), JEDA_POLL);
  }

  function angka(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  }

  // One look at the board's progress; schedules the next while the update runs.
  async function pantau(id) {
    const p = proses.get(id);
    if (!p || p.tahap !== 'berjalan') return;
    let st = null;
    try {
      const k = kartu.get(id);
      const res = await fetch('/api/popper/ota/status?device_id=' + encodeURIComponent(k ? k.asli.id : id), {
        cache: 'no-store',
      });
      st = res.status === 200 ? await res.json() : null;
    } catch (e) {
      st = null;
    }
    const baru = { ...p };
    const tanda = JSON.stringify(st);
    if (tanda !== p.tandaTerakhir) {
      baru.tandaTerakhir = tanda;
      baru.kabarTerakhir = Date.now();
    }
    const state = st && typeof st === 'object' ? st.state : undefined;
    let persen = st && typeof st === 'object' ? angka(st.progress) : null;
    if (persen === null && st && angka(st.received) !== null && angka(st.size)) persen = (100 * st.received) / st.size;

    if (!st || typeof st !== 'object') {
      baru.teks = 'Menunggu kabar dari papan…';
    } else if (st.error === 'unreachable') {
      // A board that took the order and then stops answering is restarting into the new
      // firmware (a fast board fetches the image before the first look).
      baru.teks = 'Papan memulai ulang…';
      baru.persen = 100;
    } else if (state === 'done') {
      const versi = st.fw || st.version || p.versi;
      atur(id, { tahap: 'selesai', persen: 100, teks: 'Selesai: papan kini memakai firmware ' + versi + '.' });
      if (window.VorelinPerangkat) window.VorelinPerangkat.muatKeadaan();
      return;
    } else if (state === 'failed' || st.ok === false) {
      const kode = st.error || state || '';
      atur(id, { tahap: 'gagal', teks: 'Pembaruan firmware gagal: ' + (GALAT_PAPAN[kode] || kode || 'papan melapor gagal') + '.' });
      return;
    } else if (state === 'downloading') {
      baru.persen = persen;
      baru.teks = 'Papan mengambil firmware' + (persen !== null ? ' · ' + Math.floor(persen) + '%' : '…');
    } else if (state === 'verifying') {
      baru.persen = 100;
      baru.teks = 'Papan memeriksa firmware…';
    } else if (state === 'rebooting') {
      baru.persen = 100;
      baru.teks = 'Papan memulai ulang…';
    } else {
      baru.teks = 'Papan: ' + (state || 'menunggu') + '…';
      if (persen !== null) baru.persen = persen;
    }
    if (Date.now() - baru.kabarTerakhir > BATAS_SUNYI) {
      atur(id, { tahap: 'gagal', teks: 'Papan tidak memberi kabar lagi. Periksa papannya, lalu coba lagi.' });
      return;
    }
    atur(id, baru);
    setTimeout(() => pantau(id), JEDA_POLL);
  }

  window.VorelinFirmware = { gambar, muatRilis };

  // Whenever the device tab is shown (also when the page opens on it): the update tab may have
  // found new firmware meanwhile.
  document.addEventListener('tab-setting', (e) => e.detail === 'perangkat' && muatRilis());
})();
