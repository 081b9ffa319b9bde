// Shared by every page. Templates print numbers and times exactly as the server has them
// (seconds such as 12.3457, "2025-05-12 14:03:07"); elements carrying data-detik, data-jam,
// data-waktu or data-label-mode are rewritten here into readable Indonesian text. The raw value stays
// in the markup, so a page still says something true if this script fails.
// The labels of stored keys (targets, session types, calibrations) and which calibrations a target
// needs come from the server in the page's head (meta vorelin-label); without them a key shows as
// itself.
// Also shows the nav's "Sesi berjalan" link while a session is live, so leaving the live page
// through the menu never loses the way back to it.
(function () {
  'use strict';

  const LABEL = bacaLabel();
  const BULAN = ['Jan', 'Feb', 'Mar', 'Apr', 'Mei', 'Jun', 'Jul', 'Agu', 'Sep', 'Okt', 'Nov', 'Des'];

  function bacaLabel() {
    const tabel = { target: {}, tipe: {}, kalibrasi: {}, perlu: {} };
    const meta = document.querySelector('meta[name="vorelin-label"]');
    try {
      const dari = JSON.parse(meta.content);
      for (const k of Object.keys(tabel)) {
        if (dari[k] && typeof dari[k] === 'object') tabel[k] = dari[k];
      }
    } catch (err) {
      // No table in the page: keys show as themselves.
    }
    return tabel;
  }

  // The label of `kunci` in one of the tables, or the key itself.
  function nama(tabel, kunci) {
    return Object.prototype.hasOwnProperty.call(tabel, kunci) ? String(tabel[kunci]) : kunci;
  }

  function angka(text) {
    if (text === null || text === undefined || text === '') return null;
    const x = Number(text);
    return Number.isFinite(x) ? x : null;
  }

  function bulatkan(x, presisi) {
    const f = 10 ** presisi;
    return Math.round(x * f) / f;
  }

  // Indonesian writes the decimal separator as a comma.
  function desimal(x, presisi) {
    return x.toFixed(presisi).replace('.', ',');
  }

  function dua(n) {
    return String(n).padStart(2, '0');
  }

  // Seconds part of m:ss, keeping two integer digits in front of the decimals ("05,25").
  function detikDalamMenit(s, presisi) {
    const t = desimal(s, presisi);
    return s < 10 ? '0' + t : t;
  }

  // A duration in words: "8,42 dtk", "3 mnt 05 dtk", "1 jam 02 mnt". Rounding happens before the
  // unit is chosen, so 59,996 s becomes "1 mnt 00,00 dtk" rather than "60,00 dtk".
  function durasi(detik, presisi = 0) {
    const x = angka(detik);
    if (x === null) return '—';
    const r = bulatkan(Math.max(0, x), presisi);
    if (r < 60) return desimal(r, presisi) + ' dtk';
    if (r < 3600) {
      const m = Math.floor(r / 60);
      return m + ' mnt ' + detikDalamMenit(bulatkan(r - m * 60, presisi), presisi) + ' dtk';
    }
    const menit = Math.floor(r / 60);
    return Math.floor(menit / 60) + ' jam ' + dua(menit % 60) + ' mnt';
  }

  // Stopwatch form for running timers and shot times: "4,5", "1:02,5", "1:02:03".
  function jam(detik, presisi = 1) {
    const x = angka(detik);
    if (x === null) return '—';
    const r = bulatkan(Math.max(0, x), presisi);
    if (r < 60) return desimal(r, presisi);
    if (r < 3600) {
      const m = Math.floor(r / 60);
      return m + ':' + detikDalamMenit(bulatkan(r - m * 60, presisi), presisi);
    }
    const total = Math.floor(r);
    return Math.floor(total / 3600) + ':' + dua(Math.floor(total / 60) % 60) + ':' + dua(total % 60);
  }

  // "2025-05-12 14:03:07" → "Hari ini, 14:03" / "Kemarin, 14:03" / "12 Mei 2025, 14:03".
  function waktu(text, sekarang = new Date()) {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})/.exec(text || '');
    if (!m) return text || '';
    const [, y, mo, d, hh, mm] = m;
    const tanggal = new Date(Number(y), Number(mo) - 1, Number(d));
    const hariIni = new Date(sekarang.getFullYear(), sekarang.getMonth(), sekarang.getDate());
    const selisihHari = Math.round((hariIni - tanggal) / 86400000);
    const pukul = hh + ':' + mm;
    if (selisihHari === 0) return 'Hari ini, ' + pukul;
    if (selisihHari === 1) return 'Kemarin, ' + pukul;
    return Number(d) + ' ' + BULAN[Number(mo) - 1] + ' ' + y + ', ' + pukul;
  }

  // A stored mode is "target/tipe"; unknown parts show as themselves.
  function modeLabel(mode) {
    const text = mode || '';
    const garis = text.indexOf('/');
    if (garis < 0) return nama(LABEL.target, text);
    const target = text.slice(0, garis);
    const tipe = text.slice(garis + 1);
    return nama(LABEL.target, target) + ' · ' + nama(LABEL.tipe, tipe);
  }

  function presisiDari(el, bawaan) {
    const p = Number.parseInt(el.dataset.presisi, 10);
    return Number.isInteger(p) && p >= 0 && p <= 3 ? p : bawaan;
  }

  function rapikan(root) {
    root.querySelectorAll('[data-detik]').forEach((el) => {
      el.textContent = durasi(el.dataset.detik, presisiDari(el, 0));
    });
    root.querySelectorAll('[data-jam]').forEach((el) => {
      el.textContent = jam(el.dataset.jam, presisiDari(el, 1));
    });
    root.querySelectorAll('[data-waktu]').forEach((el) => {
      el.textContent = waktu(el.dataset.waktu);
      el.title = el.dataset.waktu;
    });
    root.querySelectorAll('[data-label-mode]').forEach((el) => {
      el.textContent = modeLabel(el.dataset.labelMode);
    });
  }

  async function tandaiSesiBerjalan() {
    const link = document.getElementById('nav-sesi');
    if (!link || document.body.dataset.halaman === 'live') return;
    try {
      const res = await fetch('/api/state', { cache: 'no-store' });
      const state = await res.json();
      link.hidden = !state.aktif;
    } catch (e) {
      // The link is only a shortcut; without an answer it simply stays hidden.
    }
  }

  // The pushed events (/api/events) for a page that otherwise polls /api/state. `penangan` maps
  // event names to functions of their data. While the stream is open `keadaan.terbuka` is true
  // and the page's own poll may rest; when it drops the page polls again until the browser has
  // reconnected by itself (resuming after the last event it got). A stream refused outright
  // (the stream cap) is opened again a little later. <body data-aliran> shows which way it runs.
  function aliran(penangan) {
    const keadaan = { terbuka: false };
    const tandai = (buka) => {
      keadaan.terbuka = buka;
      document.body.dataset.aliran = buka ? 'terbuka' : 'putus';
    };
    function sambung() {
      if (typeof EventSource === 'undefined') return;
      const es = new EventSource('/api/events');
      es.addEventListener('open', () => tandai(true));
      es.addEventListener('error', () => {
        tandai(false);
        if (es.readyState === EventSource.CLOSED) setTimeout(sambung, 3000);
      });
      Object.entries(penangan).forEach(([nama, fungsi]) => {
        es.addEventListener(nama, (e) => {
          let data;
          try {
            data = JSON.parse(e.data);
          } catch (err) {
            return;
          }
          fungsi(data);
        });
      });
    }
    tandai(false);
    sambung();
    return keadaan;
  }

  window.Vorelin = { aliran, LABEL, nama, angka, desimal, durasi, jam, waktu, modeLabel, rapikan };

  document.addEventListener('DOMContentLoaded', () => {
    rapikan(document);
    tandaiSesiBerjalan();
  });
})();
