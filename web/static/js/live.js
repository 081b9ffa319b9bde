// Live page: follows the pushed events (/api/events) and, whenever that stream is down, polls
// /api/state a few times a second; it shows score, timer, shots, challenge progress, poppers
// and the camera. With the stream open a slow poll stays on to keep the server clock measured. The timer runs on locally between polls so it ticks smoothly.
// When the session completes by itself the page posts the finish form (the server stores the
// session and leads to the history); when the session is gone it returns to the start form.
// A drill with a start signal shows "Siap…", beeps at the instant the server drew (scheduled on
// the audio clock, so the polling interval does not matter), and keeps its result on screen until
// the shooter repeats it or moves on.
(function () {
  'use strict';

  const V = window.Vorelin;
  const JEDA_TANYA_MS = 220; // about 4-5 polls a second
  const JEDA_TANYA_ALIRAN_MS = 2000; // while the event stream is open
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
  let stateTerakhir = null;
  let mengulang = false; // a repeat is under way: polls meanwhile see no session and must not leave
  let hasilTampil = false;
  let diniTerakhir = 0;
  let jumlahTerakhir = 0;
  let splitTerakhir = null;
  let pesanDiniSampai = 0;

  // ---- Sounds -------------------------------------------------------------------------------
  const KUNCI_SUARA = 'vorelin.suara';
  const suara = { volume: 0.7, bisu: false, tik: false };
  let audio = null;
  let keluaran = null; // the master gain: volume and mute act on every scheduled beep at once

  function bacaSuara() {
    try {
      const s = JSON.parse(localStorage.getItem(KUNCI_SUARA) || 'null');
      if (s && typeof s === 'object') {
        if (Number.isFinite(s.volume)) suara.volume = Math.min(1, Math.max(0, s.volume));
        suara.bisu = Boolean(s.bisu);
        suara.tik = Boolean(s.tik);
      }
    } catch (e) {
      // Nothing remembered: the defaults stand.
    }
  }

  function simpanSuara() {
    try {
      localStorage.setItem(KUNCI_SUARA, JSON.stringify(suara));
    } catch (e) {
      // Remembering is a convenience only.
    }
    if (keluaran) keluaran.gain.value = suara.bisu ? 0 : suara.volume;
  }

  function konteksAudio() {
    if (audio) return audio;
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) return null;
    audio = new AC({ latencyHint: 'interactive' });
    keluaran = audio.createGain();
    keluaran.gain.value = suara.bisu ? 0 : suara.volume;
    keluaran.connect(audio.destination);
    return audio;
  }

  // Browsers start sound only after a gesture; any press on the page counts.
  function bangunkanAudio() {
    const ctx = konteksAudio();
    if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => {});
    gambarTombolSuara();
  }

  function gambarTombolSuara() {
    const perlu = Boolean(audio && audio.state !== 'running' && $('live').dataset.aba);
    $('suara-aktifkan').hidden = !perlu;
  }

  // The audio clock at a page instant (performance.now() milliseconds). The output timestamp
  // ties the two clocks at what is being heard now, so output latency is taken into account.
  function waktuAudio(perfMs) {
    const ts = audio.getOutputTimestamp ? audio.getOutputTimestamp() : null;
    if (ts && ts.performanceTime > 0) return ts.contextTime + (perfMs - ts.performanceTime) / 1000;
    return audio.currentTime + (perfMs - performance.now()) / 1000;
  }

  function perfDariAudio(t) {
    const ts = audio.getOutputTimestamp ? audio.getOutputTimestamp() : null;
    if (ts && ts.performanceTime > 0) return ts.performanceTime + (t - ts.contextTime) * 1000;
    return performance.now() + (t - audio.currentTime) * 1000;
  }

  // One beep at audio time `t`; the oscillator is returned so a rescheduled beep can be dropped.
  function bunyi(t, frek, lama, kuat = 1) {
    const ctx = konteksAudio();
    if (!ctx) return null;
    const mulai = Math.max(t, ctx.currentTime);
    const osc = ctx.createOscillator();
    const g = ctx.createGain();
    osc.type = 'square';
    osc.frequency.value = frek;
    g.gain.setValueAtTime(0, mulai);
    g.gain.linearRampToValueAtTime(0.5 * kuat, mulai + 0.002);
    g.gain.setValueAtTime(0.5 * kuat, mulai + lama - 0.01);
    g.gain.linearRampToValueAtTime(0, mulai + lama);
    osc.connect(g);
    g.connect(keluaran);
    osc.start(mulai);
    osc.stop(mulai + lama + 0.01);
    return osc;
  }

  // ---- The server's clock -------------------------------------------------------------------
  // Server epoch ms minus performance.now(), from the poll with the shortest round trip: the
  // server read its clock somewhere inside that trip, at worst half of it away from the middle.
  let selisihServer = null;
  let rttTerbaik = Infinity;

  function catatJam(sekarang, kirim, terima) {
    const rtt = terima - kirim;
    if (rtt > rttTerbaik) return;
    rttTerbaik = rtt;
    selisihServer = sekarang - (kirim + terima) / 2;
  }

  function perfDariServer(ms) {
    return ms - selisihServer;
  }

  // ---- The drill: start beep and par beep ---------------------------------------------------
  const BUNYI_MULAI = { frek: 2000, lama: 0.35 };
  const BUNYI_PAR = { frek: 1400, lama: 0.25 };
  let jadwal = null; // {bunyiPada, selisih, mulai: osc, par: osc, audioMulai, parPada}
  let parBebasTerjadwal = false;

  function hentikan(osc) {
    if (!osc) return;
    try {
      osc.stop();
    } catch (e) {
      // already played
    }
  }

  // A beep may be moved while neither it nor its new time has begun to play (with a little room
  // for the audio thread, which works a few milliseconds ahead).
  const RUANG_GESER_S = 0.02;

  function jadwalkanAba(aba) {
    const ctx = konteksAudio();
    if (!ctx || selisihServer === null) return;
    const baru = !jadwal || jadwal.bunyiPada !== aba.bunyi_pada;
    const geser = jadwal && Math.abs(jadwal.selisih - selisihServer) > 4;
    const sisa = perfDariServer(aba.bunyi_pada) - performance.now();
    const batas = ctx.currentTime + RUANG_GESER_S;
    const bisaGeser =
      geser &&
      jadwal.audioMulai !== undefined &&
      jadwal.audioMulai > batas &&
      waktuAudio(perfDariServer(aba.bunyi_pada)) > batas;
    if (!baru && !bisaGeser) return;
    if (jadwal) {
      hentikan(jadwal.mulai);
      hentikan(jadwal.par);
    }
    jadwal = { bunyiPada: aba.bunyi_pada, selisih: selisihServer, mulai: null, par: null };
    // A beep already long past (a reload after it) is not played late.
    if (sisa > -250) {
      const t = waktuAudio(perfDariServer(aba.bunyi_pada));
      jadwal.audioMulai = t;
      const osc = bunyi(t, BUNYI_MULAI.frek, BUNYI_MULAI.lama);
      jadwal.mulai = osc;
      // A beep dropped for a better-timed one ends too, unheard: only the one played is measured.
      if (osc) osc.onended = () => jadwal && jadwal.mulai === osc && ukurBunyi(t, aba.bunyi_pada);
    }
    if (aba.par !== null && aba.par !== undefined) {
      const parPada = aba.bunyi_pada + Number(aba.par) * 1000;
      if (perfDariServer(parPada) - performance.now() > -250)
        jadwal.par = bunyi(waktuAudio(perfDariServer(parPada)), BUNYI_PAR.frek, BUNYI_PAR.lama);
    }
    gambarTombolSuara();
  }

  // How far the beep heard was from the server's time zero, by the audio clock after it played,
  // with the server's clock as best known then.
  function ukurBunyi(t, bunyiPada) {
    if (!audio || audio.state !== 'running') return;
    const selisih = perfDariAudio(t) + selisihServer - bunyiPada;
    $('live').dataset.bunyiSelisih = selisih.toFixed(1);
  }

  // Without a start signal the par counts from the start of the session: a free-fire timer runs
  // from there; for a challenge the page was told how long ago the session started.
  function jadwalkanParBebas(s, kirim, terima) {
    const live = $('live');
    const par = Number(live.dataset.par);
    if (parBebasTerjadwal || !par || s.aba || !konteksAudio()) return;
    parBebasTerjadwal = true;
    let parPerf = (kirim + terima) / 2 + (par - Number(s.timer)) * 1000;
    if (s.challenge) {
      const nav = performance.getEntriesByType('navigation')[0];
      const diterima = nav ? nav.responseStart : 0;
      parPerf = diterima + (par - Number(live.dataset.mulaiLalu || 0)) * 1000;
    }
    if (parPerf > performance.now()) bunyi(waktuAudio(parPerf), BUNYI_PAR.frek, BUNYI_PAR.lama);
  }

  function gambarAba(s) {
    const el = $('aba-status');
    const aba = s.aba;
    if (!aba || s.selesai) {
      el.hidden = true;
      return;
    }
    const lewat = selisihServer !== null && performance.now() >= perfDariServer(aba.bunyi_pada);
    const siap = aba.status === 'siap' && !lewat;
    el.hidden = !siap && s.jumlah > 0;
    el.textContent = siap ? 'Siap…' : 'Mulai!';
    el.dataset.status = siap ? 'siap' : 'mulai';
  }

  function detik(x) {
    return V.desimal(x, 2);
  }

  function gambarWaktu(s) {
    const t0 = Array.isArray(s.waktu_tembakan) ? s.waktu_tembakan : [];
    const split = Array.isArray(s.split) ? s.split : [];
    const kunci = JSON.stringify(split);
    if (kunci !== splitTerakhir) {
      splitTerakhir = kunci;
      const par = s.aba && s.aba.par !== null ? Number(s.aba.par) : Number($('live').dataset.par) || null;
      const daftar = $('daftar-split');
      daftar.replaceChildren();
      t0.forEach((t, i) => {
        const li = document.createElement('li');
        li.className = 'split' + (par !== null && t > par ? ' lewat' : '');
        li.textContent = i + 1 + '. ' + detik(t) + ' (' + (i === 0 ? 'tarik ' : '+') + detik(split[i]) + ')';
        daftar.appendChild(li);
      });
      const lanjut = split.slice(1);
      $('waktu-tarik').textContent = split.length ? detik(split[0]) : '–';
      $('split-terbaik').textContent = lanjut.length ? detik(Math.min(...lanjut)) : '–';
      $('split-rata').textContent = lanjut.length ? detik(lanjut.reduce((a, b) => a + b, 0) / lanjut.length) : '–';
      $('split-terakhir').textContent = lanjut.length ? detik(lanjut[lanjut.length - 1]) : '–';
    }
    const adaPar = Boolean((s.aba && s.aba.par !== null) || $('live').dataset.par);
    $('ubin-par').hidden = !adaPar;
    $('lewat-par').textContent = s.lewat_par || 0;
    $('ubin-dini').hidden = !s.aba;
    $('dini').textContent = s.dini || 0;

    // A flash before the beep: said at once, and counted.
    const dini = Number(s.dini) || 0;
    if (dini > diniTerakhir) pesanDiniSampai = performance.now() + 2000;
    diniTerakhir = dini;
    const pesan = $('dini-pesan');
    pesan.hidden = performance.now() >= pesanDiniSampai;
    pesan.textContent = 'Terlalu cepat! Tunggu bunyi (' + dini + '×)';

    const jumlah = Number(s.jumlah) || 0;
    if (jumlah > jumlahTerakhir && suara.tik && audio && audio.state === 'running') bunyi(audio.currentTime, 3000, 0.03, 0.5);
    jumlahTerakhir = jumlah;
  }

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
    const s = stateTerakhir;
    if (s && s.aba && !s.challenge && !s.selesai && !timerJalan && selisihServer !== null) {
      const pada = perfDariServer(s.aba.bunyi_pada);
      if (performance.now() >= pada) {
        timerBase = 0;
        timerSejak = pada;
        timerJalan = true;
        gambarAba(s);
      }
    }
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

  // On paper the printed target fills in shot by shot, the newest marked; the state's posisi_mm
  // holds each shot's place (null where none is known).
  let sasaranTerakhir = null;
  function gambarSasaranLive(posisi) {
    const svg = $('sasaran-live');
    const target = $('live').dataset.target;
    if (!svg || !window.Sasaran || (target !== 'kertas' && target !== 'campuran')) return;
    const kunci = JSON.stringify(posisi);
    if (kunci === sasaranTerakhir) return;
    sasaranTerakhir = kunci;
    const shots = posisi.map((p, i) => (Array.isArray(p) ? { no: i + 1, x_mm: p[0], y_mm: p[1] } : { no: i + 1 }));
    window.Sasaran.gambar(svg, shots, { terakhir: true });
    svg.removeAttribute('hidden'); // an SVG element has no `hidden` property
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
    if (s.aba) {
      // A drill's result stays until the shooter repeats it or moves on.
      pindah = false;
      hasilTampil = true;
      const jumlah = Number(s.jumlah) || 0;
      const par = s.aba.par;
      $('selesai-par').hidden = par === null;
      if (par !== null) $('selesai-par').textContent = jumlah - (s.lewat_par || 0) + ' dari ' + jumlah + ' tembakan di dalam par ' + detik(par) + ' dtk';
      const split = s.split || [];
      if (split.length) bagian.splice(1, 0, 'tembakan pertama ' + detik(split[0]) + ' dtk');
      $('selesai-detail').textContent = bagian.join(' · ');
      $('selesai-ket').hidden = true;
      $('selesai-aksi').hidden = false;
      $('hasil-ulangi').focus();
      return;
    }
    setTimeout(() => $('form-selesai').requestSubmit(), JEDA_PINDAH_MS);
  }

  function resetDrill() {
    if (jadwal) {
      hentikan(jadwal.mulai);
      hentikan(jadwal.par);
    }
    jadwal = null;
    parBebasTerjadwal = false;
    hasilTampil = false;
    pindah = false;
    stateTerakhir = null;
    tembakanTerakhir = null;
    splitTerakhir = null;
    diniTerakhir = 0;
    jumlahTerakhir = 0;
    pesanDiniSampai = 0;
    timerJalan = false;
    timerBase = 0;
    delete $('live').dataset.bunyiSelisih;
    $('selesai-banner').hidden = true;
    $('selesai-aksi').hidden = true;
    $('selesai-ket').hidden = false;
  }

  // The same drill again. A running drill is kept first (or dropped when it has no shot yet).
  async function ulangi() {
    if (mengulang) return;
    mengulang = true;
    bangunkanAudio();
    const s = stateTerakhir;
    let tujuan = null;
    try {
      if (s && s.aktif && !s.selesai) {
        const akhir = s.jumlah > 0 ? '/sesi/selesai' : '/api/sesi/batal';
        await fetch(akhir, { method: 'POST', redirect: 'manual' });
      }
      const res = await fetch('/api/sesi/ulangi', { method: 'POST' });
      if (res.redirected && !new URL(res.url).pathname.endsWith('/sesi/live')) tujuan = res.url;
      else if (!res.ok) tujuan = '/sesi/baru';
    } catch (e) {
      tujuan = '/sesi/baru';
    }
    if (tujuan) {
      pindah = true;
      location.assign(tujuan);
      return;
    }
    // The page was rendered for the first run; without a start signal it learns the new run's
    // start from a fresh page.
    if (!$('live').dataset.aba) {
      pindah = true;
      location.replace('/sesi/live');
      return;
    }
    resetDrill();
    mengulang = false;
  }

  function terapkan(s, kirim, terima) {
    if (pindah || mengulang) return; // an answer that arrives after leaving began must not redirect again
    if (hasilTampil) return; // the result stands until dismissed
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
    // With a start signal the clock starts at the beep, which the page times itself.
    const sebelumBunyi = Boolean(s.aba) && !c && (selisihServer === null || performance.now() < perfDariServer(s.aba.bunyi_pada));
    aturTimer(s.timer, !s.selesai && !belumMulai && !sebelumBunyi, 1);
    $('timer-ket').hidden = !belumMulai;

    stateTerakhir = s;
    // Only a poll times its own round trip; a pushed state says nothing about the clock.
    if (s.aba && s.aba.sekarang && kirim !== null) catatJam(s.aba.sekarang, kirim, terima);
    if (s.aba) jadwalkanAba(s.aba);
    else jadwalkanParBebas(s, kirim, terima);
    gambarAba(s);
    gambarWaktu(s);

    gambarChallenge(c, s.selesai);
    gambarTembakan(Array.isArray(s.shots) ? s.shots : []);
    gambarSasaranLive(Array.isArray(s.posisi_mm) ? s.posisi_mm : []);
    gambarPopper(s.poppers);
    gambarKamera(s.cam);

    if (s.selesai) tampilkanSelesai(s);
  }

  let aliran = { terbuka: false };
  let tanyaTerakhir = -Infinity;

  // The start beep is timed by the server's clock, which only polls measure: until it has
  // sounded they go on at the full rate, so the round trip it is timed by is a short one.
  function bunyiMenunggu() {
    const aba = stateTerakhir && stateTerakhir.aba;
    if (!aba || stateTerakhir.selesai) return false;
    return selisihServer === null || performance.now() < perfDariServer(aba.bunyi_pada);
  }

  async function tanya() {
    const mulai = performance.now();
    if (!aliran.terbuka || bunyiMenunggu() || mulai - tanyaTerakhir >= JEDA_TANYA_ALIRAN_MS) {
      tanyaTerakhir = mulai;
      try {
        const res = await fetch('/api/state', { cache: 'no-store' });
        // The server read its clock before it answered: the trip ends with the answer's head,
        // not after the body has been read and parsed.
        const terima = performance.now();
        if (!res.ok) throw new Error('HTTP ' + res.status);
        const state = await res.json();
        $('koneksi').hidden = true;
        terapkan(state, mulai, terima);
      } catch (e) {
        $('koneksi').hidden = aliran.terbuka;
      }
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

    // Sound settings, remembered on this computer.
    bacaSuara();
    $('suara-volume').value = Math.round(suara.volume * 100);
    $('suara-bisu').checked = suara.bisu;
    $('suara-tik').checked = suara.tik;
    $('suara-volume').addEventListener('input', (e) => {
      suara.volume = Number(e.target.value) / 100;
      simpanSuara();
    });
    $('suara-bisu').addEventListener('change', (e) => {
      suara.bisu = e.target.checked;
      simpanSuara();
    });
    $('suara-tik').addEventListener('change', (e) => {
      suara.tik = e.target.checked;
      simpanSuara();
    });
    $('suara-aktifkan').addEventListener('click', bangunkanAudio);
    document.addEventListener('pointerdown', bangunkanAudio, { capture: true });
    konteksAudio(); // allowed to run at once when the start button's press carries over
    gambarTombolSuara();

    $('tombol-ulangi').addEventListener('click', ulangi);
    $('hasil-ulangi').addEventListener('click', ulangi);
    $('tombol-batal').addEventListener('click', async () => {
      if (!window.confirm('Batalkan sesi ini? Sesi tidak disimpan.')) return;
      pindah = true;
      await fetch('/api/sesi/batal', { method: 'POST' }).catch(() => {});
      location.replace('/sesi/baru');
    });
    document.addEventListener('keydown', (e) => {
      const t = e.target;
      if (t && (t.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(t.tagName))) return;
      if (e.key === ' ' && (hasilTampil || $('live').dataset.aba)) {
        e.preventDefault(); // a focused button would otherwise be pressed as well
        ulangi();
      } else if (e.key === 'Escape') {
        pindah = true;
        $('form-selesai').requestSubmit();
      }
    });

    requestAnimationFrame(detak);
    // Every change arrives as a whole state (`sesi`), right after the shot that caused it.
    aliran = V.aliran({
      sesi: (state) => {
        $('koneksi').hidden = true;
        terapkan(state, null, null);
      },
    });
    tanya();
  });
})();
