// The update tab of the settings page: the installed version, what the last release check
// found, "Periksa sekarang", and "Pasang pembaruan" with its progress and outcome.
//
// Applying downloads and verifies the release inside the request; once the hand-over succeeded
// the application is replaced (packaged: it ends itself and the update helper starts the new
// version; development: the apply tool restarts it from the checkout). The page then waits for
// the outcome in /api/update/result and for the server to answer again, and reloads itself: this
// window stays open across the restart. Reached with ?update=wajib (the update gate sends every
// other page here while an update is mandatory) it explains why and opens this tab.
//
// A packaged Linux install is not replaced by the application: "Unduh paket pembaruan" downloads
// and verifies the .deb, and the tab shows the apt command that installs it, since that needs
// root.
(function () {
  'use strict';

  const PESAN = {
    sesi_berjalan: 'Ada sesi yang sedang berjalan. Selesaikan sesi itu dulu, lalu pasang pembaruan.',
    no_update: 'Tidak ada pembaruan yang bisa dipasang.',
    update_berjalan: 'Pembaruan sedang dipasang.',
    not_app_bundle: 'Aplikasi ini tidak berjalan dari bundel aplikasinya, jadi tidak bisa memperbarui dirinya sendiri.',
    translocated:
      'Aplikasi berjalan dari tempat yang tidak bisa ditulis (misalnya langsung dari folder unduhan). ' +
      'Pindahkan aplikasi ke folder Applications, atau pasang pembaruan sendiri.',
    download_verify_failed: 'File pembaruan tidak lolos pemeriksaan keaslian, jadi tidak dipasang.',
    download_no_update: 'Tidak ada pembaruan yang bisa diunduh.',
    download_no_server_url: 'Alamat server rilis tidak diatur pada aplikasi ini.',
    not_applicable: 'Paket pembaruan hanya untuk aplikasi yang dipasang dari paket Linux.',
    needs_root: 'Pembaruan di Linux dipasang dengan perintah di terminal, bukan oleh aplikasi.',
    extract: 'Arsip pembaruan tidak bisa dibuka.',
    no_app_in_zip: 'Arsip pembaruan tidak berisi aplikasi.',
    bad_plist: 'Versi di dalam arsip pembaruan tidak bisa dibaca.',
    helper_copy: 'Pemasang pembaruan tidak bisa disiapkan.',
    helper_missing: 'Alat pemasang pembaruan (tools/apply_update) tidak ada di folder sumber.',
    copy: 'Alat pemasang pembaruan tidak bisa disiapkan.',
    spawn: 'Pemasang pembaruan tidak bisa dijalankan.',
  };

  // Why this installation cannot take an update by itself (the status's `alasan_detail`).
  const ALASAN_TAK_TERPASANG = {
    not_app_bundle:
      'Pembaruan ini tidak bisa dipasang di sini: aplikasi tidak berjalan dari bundel yang bisa diganti sendiri ' +
      '(misalnya dipasang lewat paket sistem).',
    translocated:
      'Pembaruan ini tidak bisa dipasang di sini: aplikasi berjalan dari tempat yang tidak bisa ditulis.',
    helper_missing:
      'Pembaruan ini tidak bisa dipasang di sini: alat pemasang pembaruan (tools/apply_update) tidak ada di folder sumber.',
    needs_root:
      'Di Linux pembaruan dipasang sebagai paket sistem, yang memerlukan hak administrator, jadi aplikasi tidak ' +
      'memasangnya sendiri. Unduh paketnya di sini (keasliannya diperiksa), lalu jalankan perintah yang ditampilkan.',
  };

  // How long the page waits for the new version; a development restart rebuilds the program.
  const TUNGGU_DIKEMAS_MS = 3 * 60 * 1000;
  const TUNGGU_PENGEMBANGAN_MS = 20 * 60 * 1000;

  function pesanGalat(kode) {
    if (!kode) return 'Pembaruan gagal.';
    if (PESAN[kode]) return PESAN[kode];
    if (kode.startsWith('version_mismatch_')) {
      return `Versi di dalam arsip (${kode.slice('version_mismatch_'.length)}) tidak sama dengan versi rilis.`;
    }
    if (kode.startsWith('download_')) return `Unduhan pembaruan gagal (${kode.slice('download_'.length)}).`;
    return `Pembaruan gagal (${kode}).`;
  }

  function teks(nilai) {
    return typeof nilai === 'string' ? nilai : '';
  }

  function waktuPeriksa(detik) {
    if (!detik) return 'belum pernah';
    const d = new Date(detik * 1000);
    const iso = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')} ` +
      `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}:${String(d.getSeconds()).padStart(2, '0')}`;
    return window.Vorelin && window.Vorelin.waktu ? window.Vorelin.waktu(iso) : iso;
  }

  async function ambilJson(url, opsi) {
    const res = await fetch(url, Object.assign({ cache: 'no-store' }, opsi));
    let isi = null;
    try {
      isi = await res.json();
    } catch (e) {
      isi = null;
    }
    return { status: res.status, isi };
  }

  const jeda = (ms) => new Promise((r) => setTimeout(r, ms));

  document.addEventListener('DOMContentLoaded', () => {
    const akar = document.querySelector('[data-pembaruan]');
    if (!akar) return;
    const $ = (id) => document.getElementById(id);
    const wajibDiminta = new URLSearchParams(location.search).get('update') === 'wajib';
    let status = null;
    let sibuk = false;

    // Reached through the gate: make sure this tab is the one shown.
    if (wajibDiminta) {
      const panel = akar.closest('[role="tabpanel"]');
      const tab = panel && panel.id ? document.querySelector(`[role="tab"][aria-controls="${panel.id}"]`) : null;
      if (tab && tab.getAttribute('aria-selected') !== 'true') tab.click();
    }

    function tampilkanGalat(kode, isi) {
      $('pembaruan-galat-teks').textContent = pesanGalat(kode);
      const url = isi && isi.manual ? teks(isi.server_url) : '';
      $('pembaruan-manual').hidden = !url;
      if (url) {
        $('pembaruan-manual-tautan').href = url;
        $('pembaruan-manual-tautan').textContent = url;
      }
      $('pembaruan-galat').hidden = false;
    }

    function langkah(teksLangkah, nilai) {
      $('pembaruan-proses').hidden = false;
      $('pembaruan-langkah').textContent = teksLangkah;
      const bar = $('pembaruan-bar');
      if (nilai === null) bar.removeAttribute('value');
      else bar.value = nilai;
    }

    function tampilkan(s) {
      status = s;
      const app = s.app && typeof s.app === 'object' ? s.app : null;
      $('pembaruan-versi-kini').textContent = teks(s.app_current) || '—';
      $('pembaruan-versi-baru').textContent = app ? teks(app.version) || '—' : '—';
      $('pembaruan-diperiksa').textContent = waktuPeriksa(s.checked_at);
      const fw = s.firmware && typeof s.firmware === 'object' ? teks(s.firmware.version) : '';
      $('pembaruan-baris-firmware').hidden = !fw;
      $('pembaruan-firmware').textContent = fw;

      const tersedia = s.app_available === true;
      // Newer, but built for the other kind of installation (bundle versus source checkout).
      const lainJenis = !tersedia && !!app && app.available === true;
      $('pembaruan-tersedia').hidden = !tersedia;
      $('pembaruan-versi-tersedia').textContent = app ? teks(app.version) : '';
      $('pembaruan-lencana-wajib').hidden = !s.mandatory;
      const catatan = app ? teks(app.notes) : '';
      $('pembaruan-catatan').hidden = !tersedia || !catatan;
      $('pembaruan-catatan').textContent = catatan;
      // Nothing to offer, and why: no release server in this build, or the last check failed.
      const alasan = teks(s.alasan);
      const detail = teks(s.alasan_detail);
      let teksAlasan = '';
      if (alasan === 'server_belum_diatur') {
        teksAlasan = 'Server rilis belum diatur pada aplikasi ini, jadi pembaruan tidak bisa diperiksa dari sini.';
      } else if (alasan === 'server_tak_terjangkau') {
        teksAlasan = `Server rilis tidak bisa dihubungi${detail ? ` (${detail})` : ''}. ` +
          'Periksa sambungan internet, lalu tekan "Periksa sekarang" lagi.';
      }
      $('pembaruan-alasan').textContent = teksAlasan;
      $('pembaruan-alasan').hidden = !teksAlasan;
      $('pembaruan-tidak-ada').hidden = tersedia || lainJenis || !s.checked_at || !!teksAlasan;
      $('pembaruan-format').hidden = !lainJenis;
      // An installation that cannot replace itself is told why and where to get the release;
      // nothing is locked for it.
      const takTerpasang = tersedia && s.dapat_dipasang === false;
      $('pembaruan-tak-terpasang').hidden = !takTerpasang;
      if (takTerpasang) {
        $('pembaruan-tak-terpasang-teks').textContent =
          (ALASAN_TAK_TERPASANG[teks(s.alasan_detail)] || 'Pembaruan tidak bisa dipasang otomatis di sini.') + ' ';
        // A Linux install downloads the package right here; no need to send it to the server.
        const url = s.unduh_deb === true ? '' : teks(s.server_url);
        $('pembaruan-tak-terpasang-server').hidden = !url;
        $('pembaruan-tak-terpasang-tautan').href = url || '#';
        $('pembaruan-tak-terpasang-tautan').textContent = url;
      }
      $('pembaruan-pasang').hidden = !tersedia || takTerpasang;
      tampilkanDeb(s);
      $('pembaruan-wajib').hidden = !((s.mandatory && !takTerpasang) || (wajibDiminta && !takTerpasang));
    }

    // Linux: the verified package and the command that installs it (needs root, so the user runs it).
    function tampilkanDeb(s) {
      const bisaUnduh = s.unduh_deb === true;
      const perintah = teks(s.perintah_pasang);
      $('pembaruan-unduh-deb').hidden = !bisaUnduh;
      $('pembaruan-unduh-deb').textContent = perintah ? 'Unduh ulang paket' : 'Unduh paket pembaruan';
      $('pembaruan-deb').hidden = !bisaUnduh || !perintah;
      $('pembaruan-perintah').textContent = perintah;
      $('pembaruan-perintah').title = teks(s.berkas_deb);
    }

    async function muatStatus() {
      const { status: kode, isi } = await ambilJson('/api/update/status');
      if (kode === 200 && isi) tampilkan(isi);
    }

    async function muatHasil() {
      try {
        const { isi } = await ambilJson('/api/update/result');
        const hasil = isi && isi.result;
        if (!hasil || typeof hasil !== 'object') return null;
        const lama = teks(hasil.old), baru = teks(hasil.new);
        const arah = lama && baru ? ` ${lama} → ${baru}` : '';
        $('pembaruan-hasil').textContent = hasil.ok === true
          ? `Pembaruan terakhir${arah} berhasil dipasang.`
          : `Pembaruan terakhir${arah} gagal: ${pesanGalat(teks(hasil.error))}`;
        $('pembaruan-hasil').hidden = false;
        return hasil;
      } catch (e) {
        return null;
      }
    }

    // After the hand-over: wait for the outcome and for a server of another version, then reload.
    async function tungguVersiBaru(versiLama, dikemas) {
      const batas = Date.now() + (dikemas ? TUNGGU_DIKEMAS_MS : TUNGGU_PENGEMBANGAN_MS);
      langkah('Pembaruan diserahkan ke pemasang. Aplikasi dimulai ulang…', 60);
      while (Date.now() < batas) {
        await jeda(1500);
        const hasil = await muatHasil();
        if (hasil && hasil.ok === false) {
          $('pembaruan-proses').hidden = true;
          tampilkanGalat(teks(hasil.error), status);
          return;
        }
        try {
          const { status: kode, isi } = await ambilJson('/api/version');
          if (kode === 200 && isi && isi.version && isi.version !== versiLama) {
            langkah(`Versi ${isi.version} berjalan.`, 100);
            await jeda(800);
            location.reload();
            return;
          }
          if (hasil) langkah('Versi baru terpasang, menunggu aplikasinya menjawab…', 85);
        } catch (e) {
          langkah('Menunggu aplikasi versi baru…', 75);
        }
      }
      $('pembaruan-proses').hidden = true;
      tampilkanGalat('', null);
      $('pembaruan-galat-teks').textContent =
        'Aplikasi versi baru belum menjawab. Jalankan aplikasinya lagi; hasil pembaruan tampil di sini.';
    }

    $('pembaruan-periksa').addEventListener('click', async () => {
      if (sibuk) return;
      sibuk = true;
      const tombol = $('pembaruan-periksa');
      tombol.disabled = true;
      tombol.textContent = 'Memeriksa…';
      try {
        const { status: kode, isi } = await ambilJson('/api/update/check', { method: 'POST' });
        if (kode === 200 && isi) tampilkan(isi);
      } catch (e) {
        // The status shown stays the previous one.
      } finally {
        tombol.disabled = false;
        tombol.textContent = 'Periksa sekarang';
        sibuk = false;
      }
    });

    $('pembaruan-pasang').addEventListener('click', async () => {
      if (sibuk || !status) return;
      sibuk = true;
      $('pembaruan-galat').hidden = true;
      $('pembaruan-pasang').disabled = true;
      $('pembaruan-periksa').disabled = true;
      const versiLama = teks(status.app_current);
      langkah('Mengunduh dan memeriksa keaslian pembaruan…', null);
      let jawaban = null;
      try {
        jawaban = await ambilJson('/api/update/apply', { method: 'POST' });
      } catch (e) {
        jawaban = null;
      }
      const isi = jawaban && jawaban.isi;
      if (jawaban && jawaban.status === 200 && isi && isi.ok === true && isi.applying === true) {
        await tungguVersiBaru(versiLama, status.frozen === true);
        return;
      }
      $('pembaruan-proses').hidden = true;
      tampilkanGalat(isi ? teks(isi.error) : 'spawn', isi);
      if (!isi) $('pembaruan-galat-teks').textContent = 'Aplikasi tidak menjawab permintaan pembaruan.';
      $('pembaruan-pasang').disabled = false;
      $('pembaruan-periksa').disabled = false;
      sibuk = false;
    });

    $('pembaruan-unduh-deb').addEventListener('click', async () => {
      if (sibuk || !status) return;
      sibuk = true;
      $('pembaruan-galat').hidden = true;
      $('pembaruan-unduh-deb').disabled = true;
      $('pembaruan-periksa').disabled = true;
      langkah('Mengunduh dan memeriksa keaslian paket pembaruan…', null);
      let jawaban = null;
      try {
        jawaban = await ambilJson('/api/update/download', { method: 'POST' });
      } catch (e) {
        jawaban = null;
      }
      const isi = jawaban && jawaban.isi;
      $('pembaruan-proses').hidden = true;
      if (jawaban && jawaban.status === 200 && isi && isi.ok === true) {
        tampilkan(Object.assign({}, status, { berkas_deb: isi.berkas_deb, perintah_pasang: isi.perintah_pasang }));
      } else {
        tampilkanGalat(isi ? teks(isi.error) : '', null);
        if (!isi) $('pembaruan-galat-teks').textContent = 'Aplikasi tidak menjawab permintaan unduhan.';
      }
      $('pembaruan-unduh-deb').disabled = false;
      $('pembaruan-periksa').disabled = false;
      sibuk = false;
    });

    $('pembaruan-salin').addEventListener('click', async () => {
      const perintah = $('pembaruan-perintah').textContent;
      let tersalin = false;
      try {
        await navigator.clipboard.writeText(perintah);
        tersalin = true;
      } catch (e) {
        // Without clipboard access the command is selected for the user to copy.
        const pilihan = window.getSelection();
        const rentang = document.createRange();
        rentang.selectNodeContents($('pembaruan-perintah'));
        pilihan.removeAllRanges();
        pilihan.addRange(rentang);
      }
      $('pembaruan-salin-hasil').textContent = tersalin ? 'Perintah disalin.' : 'Perintah sudah dipilih; salin dengan Ctrl+C.';
    });

    muatStatus().catch(() => {});
    muatHasil();
  });
})();
