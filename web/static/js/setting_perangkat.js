// The device tab of the settings page: the popper boards as stored in devices.json, editable
// (add, change, remove, switch on and off, save), with each saved board's live state from the
// listing (/api/devices, refreshed every 5 s while the tab is shown) and its channels, which can
// be knocked down, raised and probed by hand. Each saved board's firmware update is drawn into
// its card by setting_firmware.js.
//
// The form and the live state are kept apart: polling only redraws the state parts, so typing is
// never overwritten. Commands reach the board through the application's queue; the listing is
// shared and cached for 5 s, so a channel just commanded shows the expected state, marked as
// sent, until a listing newer than the command confirms it.
(function () {
  'use strict';

  const JEDA_POLL = 5000;
  const MASA_PERKIRAAN = 6000; // longer than the listing's cache window

  let papan = []; // {kunci, asli (the stored entry or null), elemen}
  let keadaan = new Map(); // stored id (text) -> listed entry
  const perkiraan = new Map(); // "id:ch" -> {state, sampai}
  let kunciBerikut = 1;
  let jumlahTersimpan = 0;
  let pollTimer = null;
  let memuat = false;
  let siap = false; // the stored list has been loaded

  const $ = (id) => document.getElementById(id);

  function pesan(teks, jenis = '') {
    const el = $('pesan-perangkat');
    el.textContent = teks;
    el.className = 'pesan' + (jenis ? ' pesan-' + jenis : '');
    el.hidden = !teks;
  }

  async function kirim(url, body) {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    let isi = null;
    try {
      isi = await res.json();
    } catch (e) {
      isi = null;
    }
    return { status: res.status, isi };
  }

  // ---- The form ----

  function nilaiForm(p) {
    const el = p.elemen;
    return {
      id: el.querySelector('.isi-id').value.trim(),
      name: el.querySelector('.isi-nama').value,
      ip: el.querySelector('.isi-ip').value,
      enabled: el.querySelector('.isi-aktif').checked,
    };
  }

  function berubah(p) {
    if (!p.asli) return true;
    const v = nilaiForm(p);
    return (
      v.id !== String(p.asli.id) ||
      v.name !== String(p.asli.name ?? '') ||
      v.ip !== String(p.asli.ip ?? '') ||
      v.enabled !== (p.asli.enabled !== false)
    );
  }

  function tandaiPerubahan() {
    const ada = papan.some(berubah) || papan.length !== jumlahTersimpan;
    $('belum-disimpan').hidden = !ada;
    $('papan-kosong').hidden = papan.length > 0;
  }

  function buatKartu(asli) {
    const kartu = $('templat-papan').content.firstElementChild.cloneNode(true);
    const p = { kunci: kunciBerikut++, asli, elemen: kartu };
    kartu.dataset.kunci = p.kunci;
    const isi = asli || { id: usulanId(), name: '', ip: '', enabled: true };
    kartu.querySelector('.isi-id').value = isi.id ?? '';
    kartu.querySelector('.isi-nama').value = isi.name ?? '';
    kartu.querySelector('.isi-ip').value = isi.ip ?? '';
    kartu.querySelector('.isi-aktif').checked = isi.enabled !== false;
    kartu.addEventListener('input', tandaiPerubahan);
    kartu.querySelector('.tombol-hapus').addEventListener('click', () => {
      papan = papan.filter((x) => x !== p);
      kartu.remove();
      tandaiPerubahan();
    });
    kartu.querySelector('.tombol-tegak-semua').addEventListener('click', () => tegakkanSemua(p));
    return p;
  }

  function usulanId() {
    const ids = papan.map((p) => Number.parseInt(nilaiForm(p).id, 10)).filter(Number.isInteger);
    return ids.length ? Math.max(...ids) + 1 : 1;
  }

  function isiDaftar(tersimpan) {
    const wadah = $('daftar-papan');
    wadah.replaceChildren();
    papan = tersimpan.filter((d) => d && typeof d === 'object').map((d) => buatKartu(d));
    jumlahTersimpan = papan.length;
    for (const p of papan) wadah.appendChild(p.elemen);
    tandaiPerubahan();
    gambarSemuaKeadaan();
  }

  function tambahPapan() {
    const p = buatKartu(null);
    papan.push(p);
    $('daftar-papan').appendChild(p.elemen);
    gambarKeadaan(p);
    tandaiPerubahan();
    p.elemen.querySelector('.isi-ip').focus();
  }

  function angkaAtauTeks(teks) {
    return /^-?\d+$/.test(teks) ? Number(teks) : teks;
  }

  async function simpan() {
    const tombol = $('tombol-simpan');
    const devices = papan.map((p) => {
      const v = nilaiForm(p);
      return { id: angkaAtauTeks(v.id), name: v.name, ip: v.ip, enabled: v.enabled };
    });
    tombol.disabled = true;
    try {
      const { status, isi } = await kirim('/api/devices', { devices });
      if (status === 200 && isi && isi.ok) {
        keadaan = new Map();
        isiDaftar(isi.devices);
        pesan('Daftar papan tersimpan (' + isi.devices.length + ' papan).', 'berhasil');
        muatKeadaan();
      } else {
        pesan('Belum tersimpan: ' + ((isi && isi.error) || 'server menjawab ' + status), 'galat');
      }
    } catch (e) {
      pesan('Belum tersimpan: aplikasi tidak menjawab.', 'galat');
    } finally {
      tombol.disabled = false;
    }
  }

  // ---- Live state ----

  function idTersimpan(p) {
    return p.asli ? String(p.asli.id) : null;
  }

  function keadaanChannel(id, ch) {
    const kira = perkiraan.get(id + ':' + ch.ch);
    if (kira && kira.sampai > Date.now()) return { state: kira.state, dikirim: true };
    return { state: ch.state, dikirim: false };
  }

  function gambarKeadaan(p) {
    const el = p.elemen;
    const lencana = el.querySelector('.lencana-keadaan');
    const info = el.querySelector('.papan-info');
    const galat = el.querySelector('.papan-galat');
    const daftarCh = el.querySelector('.channel-channel');
    const tegakSemua = el.querySelector('.tombol-tegak-semua');
    const id = idTersimpan(p);
    const st = id !== null ? keadaan.get(id) : undefined;

    let jenis = 'menunggu';
    let teks = 'Memeriksa…';
    let teksGalat = '';
    if (!p.asli) {
      jenis = 'baru';
      teks = 'Belum disimpan';
    } else if (p.asli.enabled === false) {
      jenis = 'nonaktif';
      teks = 'Nonaktif';
    } else if (st && st.online) {
      jenis = 'online';
      teks = 'Terhubung';
    } else if (st) {
      jenis = 'offline';
      teks = 'Tidak terjangkau';
      teksGalat =
        'Papan tidak menjawab di ' + (p.asli.ip || '(tanpa alamat)') +
        '. Periksa alamatnya, apakah papan menyala, dan apakah papan satu jaringan dengan komputer ini.';
    }
    el.dataset.keadaan = jenis;
    lencana.textContent = teks;
    lencana.dataset.keadaan = jenis;
    galat.textContent = teksGalat;
    galat.hidden = !teksGalat;

    const online = jenis === 'online';
    tegakSemua.hidden = !online;
    let ringkas = '';
    if (online) {
      const bagian = [];
      if (st.fw !== null && st.fw !== undefined) bagian.push('firmware ' + st.fw);
      if (st.legacy) bagian.push('firmware lama: 1 channel');
      else if (st.channel_count !== null && st.channel_count !== undefined) {
        let t = st.channel_count + ' channel';
        if (st.active_channels !== null && st.active_channels !== undefined) t += ', ' + st.active_channels + ' tersambung';
        bagian.push(t);
      }
      ringkas = bagian.join(' · ');
    } else if (jenis === 'nonaktif') {
      ringkas = 'tidak menerima perintah';
    } else if (jenis === 'baru') {
      ringkas = 'simpan daftar dulu untuk menghubungi papan ini';
    }
    info.textContent = ringkas;

    const channels = online && Array.isArray(st.channels) ? st.channels : [];
    gambarChannel(p, daftarCh, channels);
    if (window.VorelinFirmware) window.VorelinFirmware.gambar(el, p.asli, st || null);
  }

  function gambarChannel(p, daftarCh, channels) {
    const id = idTersimpan(p);
    // Rebuild only when the set of channels changed, so a pending probe result stays in place.
    const tanda = channels.map((c) => c && c.ch).join(',');
    if (daftarCh.dataset.tanda !== tanda) {
      daftarCh.replaceChildren();
      for (const ch of channels) {
        if (!ch || typeof ch !== 'object') continue;
        const li = $('templat-channel').content.firstElementChild.cloneNode(true);
        li.dataset.ch = ch.ch;
        li.querySelector('.channel-nama').textContent = 'CH' + ch.ch;
        for (const tombol of li.querySelectorAll('[data-aksi]')) {
          tombol.addEventListener('click', () => perintah(p, Number(ch.ch), tombol.dataset.aksi, li));
        }
        daftarCh.appendChild(li);
      }
      daftarCh.dataset.tanda = tanda;
    }
    for (const li of daftarCh.children) {
      const ch = channels.find((c) => c && String(c.ch) === li.dataset.ch);
      if (!ch) continue;
      const terputus = ch.present === false || ch.health === 'disconnected';
      const { state, dikirim } = keadaanChannel(id, ch);
      const jatuh = state === 'down';
      li.dataset.state = terputus ? 'putus' : jatuh ? 'down' : 'up';
      li.querySelector('.channel-keadaan').textContent = terputus
        ? 'TIDAK TERSAMBUNG'
        : (jatuh ? 'ROBOH' : 'TEGAK') + (dikirim ? ' (dikirim)' : '');
      const ket = [];
      if (ch.health && ch.health !== 'ok' && ch.health !== 'unknown' && !terputus) ket.push(ch.health);
      if (ch.enabled === false) ket.push('dimatikan di papan');
      li.querySelector('.channel-ket').textContent = ket.join(' · ');
    }
  }

  function gambarSemuaKeadaan() {
    for (const p of papan) gambarKeadaan(p);
  }

  async function muatKeadaan() {
    if (memuat) return;
    memuat = true;
    try {
      const res = await fetch('/api/devices', { cache: 'no-store' });
      const isi = await res.json();
      const baru = new Map();
      for (const d of isi.devices || []) if (d && d.id !== undefined) baru.set(String(d.id), d);
      keadaan = baru;
      gambarSemuaKeadaan();
      const jam = new Date();
      $('perangkat-waktu').textContent =
        'keadaan pukul ' + [jam.getHours(), jam.getMinutes(), jam.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    } catch (e) {
      $('perangkat-waktu').textContent = 'keadaan tidak bisa dimuat';
    } finally {
      memuat = false;
    }
  }

  // ---- Commands ----

  async function perintah(p, ch, aksi, li) {
    const id = p.asli ? p.asli.id : null;
    if (id === null) return;
    const hasil = li.querySelector('.channel-hasil');
    const tombol = li.querySelectorAll('[data-aksi]');
    tombol.forEach((t) => (t.disabled = true));
    try {
      if (aksi === 'test') {
        hasil.textContent = 'menguji…';
        const { status, isi } = await kirim('/api/popper/test', { device_id: id, ch });
        if (status === 200 && isi && typeof isi === 'object') {
          hasil.textContent = isi.verified === true ? 'uji: plat bergerak ✓' : isi.verified === false ? 'uji: plat tidak terdeteksi' : 'uji: ' + JSON.stringify(isi);
        } else {
          hasil.textContent = 'uji gagal: ' + ((isi && isi.error) || 'server menjawab ' + status);
        }
        return;
      }
      const url = aksi === 'hit' ? '/api/popper/hit' : '/api/popper/reset';
      const { status, isi } = await kirim(url, { device_id: id, ch });
      if (status === 200 && isi && isi.ok) {
        perkiraan.set(String(id) + ':' + ch, { state: aksi === 'hit' ? 'down' : 'up', sampai: Date.now() + MASA_PERKIRAAN });
        hasil.textContent = aksi === 'hit' ? 'perintah jatuhkan dikirim' : 'perintah tegakkan dikirim';
        gambarKeadaan(p);
      } else {
        hasil.textContent = 'gagal: ' + ((isi && isi.error) || 'server menjawab ' + status);
      }
    } catch (e) {
      hasil.textContent = 'gagal: aplikasi tidak menjawab';
    } finally {
      tombol.forEach((t) => (t.disabled = false));
    }
  }

  async function tegakkanSemua(p) {
    if (!p.asli) return;
    const id = p.asli.id;
    try {
      const { status, isi } = await kirim('/api/popper/reset', { device_id: id });
      if (status === 200 && isi && isi.ok) {
        const st = keadaan.get(String(id));
        for (const ch of (st && st.channels) || [])
          perkiraan.set(String(id) + ':' + ch.ch, { state: 'up', sampai: Date.now() + MASA_PERKIRAAN });
        gambarKeadaan(p);
        pesan('Perintah tegakkan semua plat dikirim ke ' + (p.asli.name || 'papan ' + id) + '.', 'berhasil');
      } else {
        pesan('Gagal: ' + ((isi && isi.error) || 'server menjawab ' + status), 'galat');
      }
    } catch (e) {
      pesan('Gagal: aplikasi tidak menjawab.', 'galat');
    }
  }

  // ---- Polling while the tab is shown ----

  function aturPoll() {
    const tampil = window.VorelinSetting && window.VorelinSetting.tabAktif() === 'perangkat' && !document.hidden;
    if (tampil && !pollTimer) {
      muatKeadaan();
      pollTimer = setInterval(muatKeadaan, JEDA_POLL);
    } else if (!tampil && pollTimer) {
      clearInterval(pollTimer);
      pollTimer = null;
    }
  }

  // The firmware part asks for fresh state once a board runs its new firmware.
  window.VorelinPerangkat = { muatKeadaan };

  document.addEventListener('tab-setting', () => siap && aturPoll());
  document.addEventListener('visibilitychange', () => siap && aturPoll());

  document.addEventListener('DOMContentLoaded', async () => {
    if (!$('daftar-papan')) return;
    $('tombol-tambah').addEventListener('click', tambahPapan);
    $('tombol-simpan').addEventListener('click', simpan);
    $('tombol-segarkan').addEventListener('click', muatKeadaan);
    // The stored list first (instant), then the live state (a board that does not answer takes
    // up to a second).
    try {
      const res = await fetch('/api/devices?status=0', { cache: 'no-store' });
      isiDaftar((await res.json()).devices || []);
    } catch (e) {
      pesan('Daftar papan tidak bisa dimuat.', 'galat');
    }
    siap = true;
    aturPoll();
  });
})();
