// Live page: polls /api/state a few times a second and shows score, timer, shots, challenge
// progress, poppers and the camera. The timer runs on locally between polls so it ticks smoothly.
// When the session completes by itself the page posts the finish form (the server stores the
// session and leads to the history); when the session is gone it returns to the start form.
(function () {
  'use strict';

  const V = window.Vorelin;
  const JEDA_TANYA_MS = 220; // about 4-5 polls a second
  const JEDA_PINDAH_MS = 1500; // long enough to read the final result before leaving
  const JEDA_VIDEO_ULANG_MS = 2000;
  const TEMBAKAN_TAMPIL = 18; // two rows: the poppers and the rest of the page stay in view
  // Within this much the local timer is trusted over a fresh server value: resyncing on every
  // poll would make the tenths jitter back and forth by the request latency.
  const TOLERANSI_TIMER = 0.25;

  const $ = (id) => document.getElementById(id);

  let pindah = false;
  let timerBase = 0;
  let timerSejak = 0;
  let timerJalan = false;
  let timerPresisi = 1;
  let timerTeks = '';
  let tembakanTerakhir = null;
  let popperTerakhir = null;
  let videoAktif = false;
  let videoBolehSejak = 0;

  function timerSekarang() {
    return timerBase + (timerJalan ? (performance.now() - timerSejak) / 1000 : 0);
  }

  function aturTimer(nilai, jalan, presisi) {
    const server = Number(nilai) || 0;
    const sinkron = !jalan || !timerJalan || Math.abs(server - timerSekarang()) > TOLERANSI_TIMER;
    if (sinkron) {
      timerBase = server;
      timerSejak = performance.now();
    }
    timerJalan = jalan;
    timerPresisi = presisi;
  }

  function detak() {
    const teks = V.jam(timerSekarang(), timerPresisi);
    if (teks !== timerTeks) {
      $('timer').textContent = teks;
      timerTeks = teks;
    }
    requestAnimationFrame(detak);
  }

  function gambarTembakan(shots) {
    const kunci = shots.join(',');
    if (kunci === tembakanTerakhir) return;
    tembakanTerakhir = kunci;
    const daftar = $('daftar-tembakan');
    const awal = Math.max(0, shots.length - TEMBAKAN_TAMPIL);
    daftar.replaceChildren();
    shots.slice(awal).forEach((nilai, i) => {
      const li = document.createElement('li');
      li.className = 'tembakan';
      li.dataset.nilai = nilai; // the stylesheet colours misses, hits and tens by value
      li.title = 'Tembakan ke-' + (awal + i + 1);
      li.textContent = nilai;
      daftar.appendChild(li);
    });
    if (daftar.lastElementChild) daftar.lastElementChild.classList.add('terbaru');
    $('tembakan-kosong').hidden = shots.length > 0;
    const lebih = $('tembakan-lebih');
    lebih.hidden = awal === 0;
    lebih.textContent = awal ? '(' + TEMBAKAN_TAMPIL + ' terakhir dari ' + shots.length + ')' : '';
  }

  // Popper zones stay calibrated whatever the target; on paper alone they are only noise.
  function gambarPopper(poppers) {
    const list = Array.isArray(poppers) && $('live').dataset.target !== 'kertas' ? poppers : [];
    const kunci = JSON.stringify(list);
    if (kunci === popperTerakhir) return;
    popperTerakhir = kunci;
    $('blok-popper').hidden = list.length === 0;
    const daftar = $('daftar-popper');
    daftar.replaceChildren();
    for (const p of list) {
      const li = document.createElement('li');
      li.className = 'popper ' + (p.down ? 'jatuh' : 'berdiri');
      li.title = 'Papan ' + p.device_id + ', kanal ' + p.channel;
      const nama = document.createElement('span');
      nama.className = 'popper-nama';
      nama.textContent = p.label;
      const keadaan = document.createElement('span');
      keadaan.className = 'popper-keadaan';
      keadaan.textContent = p.down ? 'Jatuh' : 'Berdiri';
      li.append(nama, keadaan);
      daftar.appendChild(li);
    }
  }

  // The MJPEG stream is only opened while the camera runs: before that it would send nothing,
  // and a failed camera will not start delivering during this session.
  function gambarKamera(teks) {
    const cam = typeof teks === 'string' ? teks : '';
    const tingkat = cam === 'berjalan' ? 'ok' : /^gagal/i.test(cam) ? 'gagal' : 'tunggu';
    $('kamera-status').dataset.tingkat = tingkat;
    $('kamera-teks').textContent = cam === 'idle' ? 'tidak aktif' : cam || '…';

    const video = $('video');
    if (tingkat === 'ok' && !videoAktif && performance.now() >= videoBolehSejak) {
      video.src = '/video_feed';
      videoAktif = true;
    } else if (tingkat === 'gagal' && videoAktif) {
      video.removeAttribute('src');
      videoAktif = false;
    }
    const adaGambar = videoAktif && video.naturalWidth > 0;
    video.hidden = !adaGambar;
    $('video-kosong').hidden = adaGambar;
    $('video-kosong-status').textContent = cam === 'idle' ? '' : cam;
    $('video-kosong-saran').hidden = tingkat !== 'gagal';
  }

  function gambarChallenge(c, selesai) {
    $('ubin-sisa').hidden = !c;
    $('kemajuan').hidden = !c;
    if (!c) return;
    const satuan = c.kind === 'hit_count' ? 'kena' : 'tembakan';
    $('sisa').textContent = c.sisa;
    $('sisa-ket').textContent = satuan + ' lagi';
    const target = Number(c.target_n) || 1;
    const persen = Math.min(100, Math.max(0, ((target - c.sisa) / target) * 100));
    $('kemajuan-isi').style.width = persen + '%';
    $('ubin-sisa').classList.toggle('tuntas', selesai || c.sisa === 0);
  }

  function tampilkanSelesai(s) {
    pindah = true;
    const bagian = ['Skor ' + s.skor];
    if (s.challenge && s.challenge.durasi_challenge !== null) {
      bagian.push(V.durasi(s.challenge.durasi_challenge, 2));
    }
    bagian.push(s.jumlah + ' tembakan', 'akurasi ' + s.akurasi + '%');
    $('selesai-detail').textContent = bagian.join(' · ');
    $('selesai-banner').hidden = false;
    // A session the database refused is kept and stored later: say so before leaving.
    fetch('/api/sesi/tertunda', { cache: 'no-store' })
      .then((res) => res.json())
      .then((r) => {
        if (r.tertunda > 0) $('selesai-simpan').hidden = false;
      })
      .catch(() => {});
    aturTimer(s.timer, false, 2);
    setTimeout(() => $('form-selesai').requestSubmit(), JEDA_PINDAH_MS);
  }

  function terapkan(s) {
    if (pindah) return; // an answer that arrives after leaving began must not redirect again
    if (!s.aktif) {
      pindah = true;
      location.replace('/sesi/baru');
      return;
    }
    $('skor').textContent = s.skor;
    $('jumlah').textContent = s.jumlah;
    $('akurasi').textContent = s.akurasi + '%';

    const c = s.challenge || null;
    // A challenge's clock starts with its first shot and stops at the completing one.
    const belumMulai = Boolean(c) && s.jumlah === 0;
    aturTimer(s.timer, !s.selesai && !belumMulai, 1);
    $('timer-ket').hidden = !belumMulai;

    gambarChallenge(c, s.selesai);
    gambarTembakan(Array.isArray(s.shots) ? s.shots : []);
    gambarPopper(s.poppers);
    gambarKamera(s.cam);

    if (s.selesai) tampilkanSelesai(s);
  }

  async function tanya() {
    const mulai = performance.now();
    try {
      const res = await fetch('/api/state', { cache: 'no-store' });
      if (!res.ok) throw new Error('HTTP ' + res.status);
      const state = await res.json();
      $('koneksi').hidden = true;
      terapkan(state);
    } catch (e) {
      $('koneksi').hidden = false;
    }
    if (!pindah) setTimeout(tanya, Math.max(0, JEDA_TANYA_MS - (performance.now() - mulai)));
  }

  document.addEventListener('DOMContentLoaded', () => {
    const live = $('live');
    if (live.dataset.kind === 'hit_count' && $('live-satuan')) $('live-satuan').textContent = 'kena';

    // Finishing clears the session on the server; a poll answering "aktif: false" meanwhile
    // must not send the page to the start form instead of the history.
    $('form-selesai').addEventListener('submit', () => {
      pindah = true;
    });

    const video = $('video');
    video.addEventListener('load', () => {
      video.hidden = false;
      $('video-kosong').hidden = true;
    });
    // A broken stream (server restarted, camera gone) is retried a little later, not in a loop.
    video.addEventListener('error', () => {
      video.removeAttribute('src');
      videoAktif = false;
      videoBolehSejak = performance.now() + JEDA_VIDEO_ULANG_MS;
    });

    // The camera failed: open it again for this session (its shots stay).
    const ulang = $('tombol-kamera-ulang');
    ulang.addEventListener('click', async () => {
      ulang.disabled = true;
      let ok = false;
      try {
        const res = await fetch('/api/sesi/kamera_ulang', { method: 'POST' });
        ok = res.ok;
      } catch (e) {
        ok = false;
      }
      const pesan = $('kamera-ulang-pesan');
      pesan.textContent = ok ? 'Menyalakan kamera lagi…' : 'Kamera tidak bisa dinyalakan lagi: sesi sudah berakhir.';
      pesan.hidden = false;
      ulang.disabled = false;
    });

    requestAnimationFrame(detak);
    tanya();
  });
})();
