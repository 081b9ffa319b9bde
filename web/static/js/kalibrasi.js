// Calibration page: the live camera picture with the page's own drawing on top (popper zones,
// the paper corners), the camera picker, the detection settings, and the detection test.
//
// The drawing is an SVG laid exactly over the video: its viewBox is the camera frame's size and
// both letterbox the same way, so a click maps to camera-frame pixels through the SVG's own
// transform whatever size the video is shown at. Those pixels are what the routes store.
(function () {
  'use strict';

  const SVG = 'http://www.w3.org/2000/svg';
  const JEDA_KEADAAN_MS = 1000;
  // While the event stream is open the camera status arrives by itself; the poll stays only for
  // the health figures, which change with every frame and are not pushed.
  const JEDA_KEADAAN_ALIRAN_MS = 3000;
  const FPS_CUKUP = 15; // below this a quick flash can fall between two frames
  const JEDA_UJI_MS = 400;
  const URUTAN_SUDUT = ['kiri atas', 'kanan atas', 'kanan bawah', 'kiri bawah'];
  const TAB = ['kamera', 'deteksi', 'baja', 'kertas', 'uji', 'tablet'];

  const $ = (id) => document.getElementById(id);
  const V = window.Vorelin;
  // Which calibrations each target needs, and their names: the server's tables.
  const perluUntuk = (t) => (Object.prototype.hasOwnProperty.call(V.LABEL.perlu, t) ? V.LABEL.perlu[t] : null);
  const namaKalibrasi = (k) => V.nama(V.LABEL.kalibrasi, k);

  const halaman = {
    tab: 'kamera',
    sesi: false,
    sumber: '', // the chosen camera's type: 'webcam' or 'tablet'
    deteksi: '', // the detection in use: 'standar' or 'adaptif'
    status: { baja: false, kertas: false },
    perlu: '',
    fw: 0, // camera frame size, from the video itself
    fh: 0,
    zona: [],
    papan: [],
    titik: [],
    penanda: null, // target corners read from the markers, shown with their rings before saving
    saran: null, // where the markers put the corners when the clicked ones were refused
    menaruh: false,
    tarik: null, // {i, jenis: 'geser' | 'ukuran', dx, dy}
    videoAktif: false,
    kamera: null, // the last camera list
  };

  // ---- small helpers -------------------------------------------------------------------------

  async function kirim(url, body) {
    const res = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
    });
    let data = {};
    try {
      data = await res.json();
    } catch (e) {
      data = {};
    }
    return { status: res.status, data };
  }

  async function ambil(url) {
    const res = await fetch(url, { cache: 'no-store' });
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }

  function pesan(id, teks, jenis) {
    const el = $(id);
    if (!teks) {
      el.hidden = true;
      return;
    }
    el.textContent = teks;
    el.className = 'pesan' + (jenis === 'galat' ? ' pesan-galat' : jenis === 'ok' ? ' pesan-berhasil' : '');
    el.hidden = false;
  }

  function galatDari(r) {
    return (r.data && r.data.error) || 'Gagal (HTTP ' + r.status + ')';
  }

  function bulat(x) {
    return Math.round(Number(x));
  }

  // ---- calibration status and the pending session ---------------------------------------------

  function gambarStatus() {
    const baja = $('lencana-baja');
    baja.textContent = 'Zona popper: ' + (halaman.status.baja ? 'tersimpan' : 'belum ada');
    baja.classList.toggle('lencana-siap', halaman.status.baja);
    const kertas = $('lencana-kertas');
    kertas.textContent = 'Sudut kertas: ' + (halaman.status.kertas ? 'tersimpan' : 'belum ada');
    kertas.classList.toggle('lencana-siap', halaman.status.kertas);

    const perlu = perluUntuk(halaman.perlu);
    $('perlu').hidden = !perlu;
    if (!perlu) return;
    const label = V.nama(V.LABEL.target, halaman.perlu);
    const kurang = perlu.filter((k) => !halaman.status[k]);
    const lanjut = $('perlu-lanjut');
    if (kurang.length) {
      $('perlu-teks').textContent =
        'Sesi ' + label + ' belum bisa dimulai: simpan dulu ' + kurang.map(namaKalibrasi).join(' dan ') + '.';
      lanjut.hidden = true;
    } else {
      $('perlu-teks').textContent = 'Kalibrasi untuk sesi ' + label + ' sudah lengkap.';
      lanjut.href = '/sesi/baru?mode=' + encodeURIComponent(halaman.perlu);
      lanjut.hidden = false;
    }
  }

  async function segarkanStatus() {
    try {
      halaman.status = await ambil('/api/kalibrasi/status');
    } catch (e) {
      return;
    }
    gambarStatus();
  }

  // ---- tabs and what the detector hides while the page draws ---------------------------------

  function bukaTab(nama) {
    if (!TAB.includes(nama)) nama = 'kamera';
    halaman.tab = nama;
    halaman.menaruh = false;
    for (const t of TAB) {
      const tombol = $('tab-' + t);
      const aktif = t === nama;
      tombol.setAttribute('aria-selected', String(aktif));
      tombol.tabIndex = aktif ? 0 : -1;
      $('panel-' + t).hidden = !aktif;
    }
    // The detector stops drawing what the page is editing, so the two never overlap.
    const edit = nama === 'baja' || nama === 'kertas' ? nama : null;
    kirim('/api/kalibrasi/edit', { target: edit }).catch(() => {});
    $('lapisan').classList.toggle('kal-aktif', edit !== null);
    if (nama === 'kamera' && !halaman.kamera) cariKamera();
    if (nama === 'uji') tanyaUji();
    gambarLapisan();
  }

  // ---- the drawing over the video ------------------------------------------------------------

  // The 3x3 homography (row-major, h33 = 1) taking the four points `dari` onto `ke`.
  function homografi(dari, ke) {
    const A = [];
    for (let i = 0; i < 4; i++) {
      const [x, y] = dari[i];
      const [u, v] = ke[i];
      A.push([x, y, 1, 0, 0, 0, -u * x, -u * y, u]);
      A.push([0, 0, 0, x, y, 1, -v * x, -v * y, v]);
    }
    for (let c = 0; c < 8; c++) {
      let p = c;
      for (let r = c + 1; r < 8; r++) if (Math.abs(A[r][c]) > Math.abs(A[p][c])) p = r;
      if (Math.abs(A[p][c]) < 1e-12) return null;
      [A[c], A[p]] = [A[p], A[c]];
      for (let r = 0; r < 8; r++) {
        if (r === c) continue;
        const f = A[r][c] / A[c][c];
        for (let k = c; k < 9; k++) A[r][k] -= f * A[c][k];
      }
    }
    return A.map((baris, i) => baris[8] / baris[i]).concat(1);
  }

  function peta(H, x, y) {
    const w = H[6] * x + H[7] * y + H[8];
    return [(H[0] * x + H[1] * y + H[2]) / w, (H[3] * x + H[4] * y + H[5]) / w];
  }

  // The target square and its ten rings as the camera sees them, from its four corners.
  function gambarCincin(svg, sudut, kelas) {
    const H = homografi([[0, 0], [1000, 0], [1000, 1000], [0, 1000]], sudut);
    el('polygon', { class: kelas, points: sudut.map((q) => q[0] + ',' + q[1]).join(' ') }, svg);
    if (!H) return;
    for (let i = 1; i <= 10; i++) {
      const r = i * 45;
      const titik = [];
      for (let k = 0; k < 60; k++) {
        const a = (2 * Math.PI * k) / 60;
        const [x, y] = peta(H, 500 + r * Math.cos(a), 500 + r * Math.sin(a));
        titik.push(x.toFixed(1) + ',' + y.toFixed(1));
      }
      el('polygon', { class: 'kal-k-cincin', points: titik.join(' ') }, svg);
    }
  }

  function el(nama, attrs, induk) {
    const e = document.createElementNS(SVG, nama);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (induk) induk.appendChild(e);
    return e;
  }

  // Camera pixels per screen pixel, so handles and text keep their size on screen.
  function skala() {
    const kotak = $('lapisan').getBoundingClientRect();
    if (!halaman.fw || !kotak.width) return 1;
    return Math.max(halaman.fw / kotak.width, halaman.fh / kotak.height);
  }

  function gambarLapisan() {
    const svg = $('lapisan');
    svg.replaceChildren();
    const k = skala();
    if (halaman.tab === 'baja') {
      halaman.zona.forEach((z, i) => {
        const g = el('g', { class: 'kal-z', 'data-i': i }, svg);
        el('circle', { class: 'kal-z-lingkar', cx: z.cx, cy: z.cy, r: Math.max(0, z.r), 'data-i': i, 'data-jenis': 'geser' }, g);
        el('path', { class: 'kal-z-silang', d: `M${z.cx - 8 * k} ${z.cy}h${16 * k}M${z.cx} ${z.cy - 8 * k}v${16 * k}` }, g);
        const t = el('text', { class: 'kal-z-teks', x: z.cx, y: z.cy - Math.max(0, z.r) - 8 * k, 'font-size': 16 * k }, g);
        t.textContent = (i + 1) + '. ' + (z.label || 'Papan ' + z.device_id + ' CH' + z.channel);
        el('circle', { class: 'kal-z-pegangan', cx: z.cx + Math.max(0, z.r), cy: z.cy, r: 9 * k, 'data-i': i, 'data-jenis': 'ukuran' }, g);
      });
      $('petunjuk-video').textContent = halaman.menaruh
        ? 'Klik pada video untuk menaruh zona baru.'
        : halaman.zona.length
          ? 'Geser lingkaran untuk memindahkan, tarik titik di tepinya untuk mengubah ukuran.'
          : 'Tekan Tambah zona, lalu klik popper pada video.';
    } else if (halaman.tab === 'kertas') {
      const p = halaman.titik;
      if (halaman.penanda) gambarCincin(svg, halaman.penanda, 'kal-k-garis');
      if (halaman.saran) {
        gambarCincin(svg, halaman.saran, 'kal-k-saran');
        halaman.saran.forEach((q) => el('circle', { class: 'kal-k-saran', cx: q[0], cy: q[1], r: 9 * k }, svg));
      }
      if (p.length > 1) {
        el('polyline', { class: 'kal-k-garis', points: p.map((q) => q.x + ',' + q.y).join(' ') + (p.length === 4 ? ' ' + p[0].x + ',' + p[0].y : '') }, svg);
      }
      p.forEach((q, i) => {
        el('circle', { class: 'kal-k-titik', cx: q.x, cy: q.y, r: 7 * k }, svg);
        const t = el('text', { class: 'kal-k-teks', x: q.x + 10 * k, y: q.y - 10 * k, 'font-size': 18 * k }, svg);
        t.textContent = String(i + 1);
      });
      $('petunjuk-video').textContent = halaman.penanda
        ? $('tombol-simpan-penanda').hidden
          ? 'Sudut dari penanda tersimpan.'
          : 'Cincin dari penanda: bila pas dengan cincin di kertas, tekan Simpan sudut dari penanda.'
        : p.length < 4
          ? 'Klik ujung siku sudut ' + (p.length + 1) + ': ' + URUTAN_SUDUT[p.length] + '.'
          : 'Keempat sudut sudah ditandai: simpan.';
      document.querySelectorAll('.kal-urutan li').forEach((li) => {
        li.classList.toggle('selesai', Number(li.dataset.titik) < p.length);
        li.classList.toggle('berikut', Number(li.dataset.titik) === p.length);
      });
      $('tombol-simpan-kertas').disabled = p.length !== 4;
      $('tombol-batal-titik').disabled = p.length === 0;
    } else {
      $('petunjuk-video').textContent = '';
    }
  }

  // A pointer position in camera-frame pixels, kept inside the frame.
  function keKamera(ev) {
    const svg = $('lapisan');
    const pt = svg.createSVGPoint();
    pt.x = ev.clientX;
    pt.y = ev.clientY;
    const p = pt.matrixTransform(svg.getScreenCTM().inverse());
    return {
      x: Math.min(Math.max(p.x, 0), halaman.fw),
      y: Math.min(Math.max(p.y, 0), halaman.fh),
    };
  }

  function tekan(ev) {
    if (!halaman.fw || ev.button !== 0) return;
    const p = keKamera(ev);
    if (halaman.tab === 'kertas') {
      if (halaman.titik.length < 4) halaman.titik.push({ x: Math.round(p.x * 10) / 10, y: Math.round(p.y * 10) / 10 });
      lupakanPenanda();
      pesan('pesan-kertas', '');
      gambarLapisan();
      return;
    }
    if (halaman.tab !== 'baja') return;
    if (halaman.menaruh) {
      halaman.menaruh = false;
      const pertama = halaman.papan.find((b) => b.enabled !== false);
      halaman.zona.push({
        cx: bulat(p.x),
        cy: bulat(p.y),
        r: Math.max(10, bulat(Math.min(halaman.fw, halaman.fh) * 0.06)),
        device_id: pertama ? pertama.id : 1,
        channel: 1,
        label: '',
      });
      gambarDaftarZona();
      gambarLapisan();
      return;
    }
    const target = ev.target;
    if (!target.dataset || target.dataset.i === undefined) return;
    const i = Number(target.dataset.i);
    const z = halaman.zona[i];
    halaman.tarik = { i, jenis: target.dataset.jenis, dx: p.x - z.cx, dy: p.y - z.cy };
    $('lapisan').setPointerCapture(ev.pointerId);
    ev.preventDefault();
  }

  function gerak(ev) {
    const t = halaman.tarik;
    if (!t) return;
    const p = keKamera(ev);
    const z = halaman.zona[t.i];
    if (t.jenis === 'ukuran') {
      z.r = Math.max(3, bulat(Math.hypot(p.x - z.cx, p.y - z.cy)));
    } else {
      z.cx = bulat(p.x - t.dx);
      z.cy = bulat(p.y - t.dy);
    }
    gambarLapisan();
    perbaruiUkuran();
  }

  function lepas() {
    halaman.tarik = null;
  }

  // ---- popper zones --------------------------------------------------------------------------

  function perbaruiUkuran() {
    document.querySelectorAll('#daftar-zona .kal-zona-baris').forEach((li, i) => {
      const z = halaman.zona[i];
      if (z) li.querySelector('.kal-zona-ukuran').textContent = `(${z.cx}, ${z.cy}) r ${z.r}`;
    });
  }

  function gambarDaftarZona() {
    const daftar = $('daftar-zona');
    daftar.replaceChildren();
    const templat = $('templat-zona');
    halaman.zona.forEach((z, i) => {
      const li = templat.content.firstElementChild.cloneNode(true);
      li.querySelector('.kal-zona-no').textContent = i + 1 + '.';
      const pilih = li.querySelector('.isi-papan');
      const angka = li.querySelector('.isi-papan-angka');
      if (halaman.papan.length) {
        const ada = halaman.papan.some((b) => Number(b.id) === z.device_id);
        const pilihan = ada ? halaman.papan : [...halaman.papan, { id: z.device_id, name: '(tidak terdaftar)' }];
        for (const b of pilihan) {
          const o = document.createElement('option');
          o.value = b.id;
          o.textContent = b.id + (b.name ? ' · ' + b.name : '') + (b.enabled === false ? ' (nonaktif)' : '');
          pilih.appendChild(o);
        }
        pilih.value = String(z.device_id);
        pilih.addEventListener('change', () => {
          z.device_id = Number(pilih.value);
          gambarLapisan();
        });
      } else {
        pilih.hidden = true;
        angka.hidden = false;
        angka.value = z.device_id;
        angka.addEventListener('input', () => {
          z.device_id = Math.max(1, bulat(angka.value) || 1);
          gambarLapisan();
        });
      }
      const kanal = li.querySelector('.isi-kanal');
      kanal.value = z.channel;
      kanal.addEventListener('input', () => {
        z.channel = Math.max(1, bulat(kanal.value) || 1);
        gambarLapisan();
      });
      const label = li.querySelector('.isi-label');
      label.value = z.label;
      label.addEventListener('input', () => {
        z.label = label.value;
        gambarLapisan();
      });
      li.querySelector('.tombol-hapus').addEventListener('click', () => {
        halaman.zona.splice(i, 1);
        gambarDaftarZona();
        gambarLapisan();
      });
      daftar.appendChild(li);
    });
    $('zona-kosong').hidden = halaman.zona.length > 0;
    $('papan-kosong').hidden = halaman.papan.length > 0 || halaman.zona.length === 0;
    perbaruiUkuran();
  }

  async function muatZona() {
    try {
      const [zona, papan] = await Promise.all([ambil('/api/kalibrasi/zones'), ambil('/api/devices?status=0')]);
      halaman.papan = (Array.isArray(papan.devices) ? papan.devices : []).filter((b) => Number.isInteger(Number(b.id)));
      // Entries a hand-edited file holds that are no circle are left out of the editor.
      halaman.zona = (Array.isArray(zona.zones) ? zona.zones : [])
        .filter((z) => z && [z.cx, z.cy, z.r].every((v) => Number.isFinite(Number(v))))
        .map((z) => ({
          cx: bulat(z.cx),
          cy: bulat(z.cy),
          r: bulat(z.r),
          device_id: Math.max(1, bulat(z.device_id) || 1),
          channel: Math.max(1, bulat(z.channel) || 1),
          label: typeof z.label === 'string' ? z.label : '',
        }));
    } catch (e) {
      pesan('pesan-baja', 'Zona tersimpan tidak bisa dibaca.', 'galat');
    }
    gambarDaftarZona();
    gambarLapisan();
  }

  async function simpanZona() {
    const tombol = $('tombol-simpan-zona');
    tombol.disabled = true;
    try {
      const r = await kirim('/api/kalibrasi/baja', { zones: halaman.zona });
      if (r.status === 200 && r.data.ok) {
        pesan('pesan-baja', 'Zona tersimpan: ' + r.data.zones.length + ' zona.', 'ok');
        await segarkanStatus();
        // Saving shows the detector's own zone drawing again; this tab still draws its own.
        if (halaman.tab === 'baja') kirim('/api/kalibrasi/edit', { target: 'baja' }).catch(() => {});
      } else {
        pesan('pesan-baja', galatDari(r), 'galat');
      }
    } catch (e) {
      pesan('pesan-baja', 'Aplikasi tidak menjawab.', 'galat');
    }
    tombol.disabled = false;
  }

  // ---- paper corners -------------------------------------------------------------------------

  // The marker preview and a pending question about clicked corners end when the corners change.
  function lupakanPenanda() {
    halaman.penanda = null;
    halaman.saran = null;
    $('tombol-simpan-penanda').hidden = true;
    $('konfirmasi-kertas').hidden = true;
  }

  async function sudutTersimpan() {
    pesan('pesan-kertas', 'Sudut kertas tersimpan.', 'ok');
    await segarkanStatus();
    if (halaman.tab === 'kertas') kirim('/api/kalibrasi/edit', { target: 'kertas' }).catch(() => {});
  }

  // `paksa`: the user has seen where the markers put the corners and keeps their own.
  async function simpanKertas(paksa) {
    const tombol = $('tombol-simpan-kertas');
    tombol.disabled = true;
    const body = { points: halaman.titik.map((q) => [q.x, q.y]) };
    if (paksa === true) body.abaikan_penanda = true;
    try {
      const r = await kirim('/api/kalibrasi/kertas', body);
      if (r.status === 200 && r.data.ok) {
        lupakanPenanda();
        await sudutTersimpan();
      } else if (r.status === 409 && Array.isArray(r.data.sudut_penanda)) {
        // Clicked corners far from the markers' ones: show those and ask before saving.
        halaman.saran = r.data.sudut_penanda;
        $('konfirmasi-kertas-teks').textContent =
          galatDari(r) + '. Garis putus-putus hijau menunjukkan sudut sasaran menurut penanda.';
        $('konfirmasi-kertas').hidden = false;
        $('konfirmasi-kertas').scrollIntoView({ block: 'nearest' });
        pesan('pesan-kertas', '');
        gambarLapisan();
      } else {
        pesan('pesan-kertas', galatDari(r), 'galat');
      }
    } catch (e) {
      pesan('pesan-kertas', 'Aplikasi tidak menjawab.', 'galat');
    }
    tombol.disabled = halaman.titik.length !== 4;
  }

  // The corners from the four markers: shown with their rings first, saved when `simpan`.
  async function pakaiPenanda(simpan) {
    const tombol = $(simpan ? 'tombol-simpan-penanda' : 'tombol-penanda');
    tombol.disabled = true;
    try {
      const r = await kirim('/api/kalibrasi/sudut_penanda', { simpan });
      if (r.status === 200 && r.data.ok && Array.isArray(r.data.points)) {
        halaman.titik = [];
        lupakanPenanda();
        halaman.penanda = r.data.points;
        if (simpan) {
          await sudutTersimpan();
        } else {
          $('tombol-simpan-penanda').hidden = false;
          pesan('pesan-kertas', '');
        }
      } else {
        lupakanPenanda();
        pesan('pesan-kertas', galatDari(r), 'galat');
      }
    } catch (e) {
      pesan('pesan-kertas', 'Aplikasi tidak menjawab.', 'galat');
    }
    tombol.disabled = false;
    gambarLapisan();
  }

  // ---- camera picture and status -------------------------------------------------------------

  function aturUkuranVideo() {
    const video = $('video');
    const w = video.naturalWidth;
    const h = video.naturalHeight;
    if (!w || !h || (w === halaman.fw && h === halaman.fh)) return;
    halaman.fw = w;
    halaman.fh = h;
    $('lapisan').setAttribute('viewBox', `0 0 ${w} ${h}`);
    $('bingkai').style.aspectRatio = w + ' / ' + h;
    $('ukuran-kamera').textContent = w + ' × ' + h + ' piksel';
    gambarLapisan();
  }

  function gambarKamera(cam, jalan) {
    const tingkat = cam === 'berjalan' ? 'ok' : /^gagal/i.test(cam) ? 'gagal' : cam === 'idle' ? 'mati' : 'tunggu';
    $('kamera-status').dataset.tingkat = tingkat === 'mati' ? 'tunggu' : tingkat;
    $('kamera-teks').textContent = cam === 'idle' ? 'mati' : cam || '…';

    const video = $('video');
    if (tingkat === 'ok' && !halaman.videoAktif) {
      video.src = '/video_feed';
      halaman.videoAktif = true;
    }
    aturUkuranVideo();
    const adaGambar = halaman.videoAktif && video.naturalWidth > 0 && tingkat === 'ok';
    video.hidden = !adaGambar;
    $('lapisan').toggleAttribute('hidden', !adaGambar); // an SVG element has no .hidden
    $('video-kosong').hidden = adaGambar;
    if (adaGambar) return;

    // No picture: say why and what to check, never a blank frame.
    const gagal = tingkat === 'gagal';
    $('kosong-judul').textContent = gagal
      ? 'Kamera tidak bisa dibuka'
      : tingkat === 'mati' && !jalan
        ? 'Kamera mati'
        : 'Menyalakan kamera…';
    $('kosong-status').textContent = cam === 'idle' ? '' : cam;
    $('kosong-saran').hidden = !gagal;
    const tombol = $('tombol-nyalakan');
    tombol.hidden = halaman.sesi || !(gagal || (tingkat === 'mati' && !jalan));
    tombol.textContent = gagal ? 'Coba lagi' : 'Nyalakan kamera';
  }

  const angka1 = (v) => V.desimal(Number(v) || 0, 1);

  function gambarKesehatan(k) {
    const teks = $('kesehatan');
    const saran = $('kesehatan-saran');
    if (!k || k.fps_kamera === null || k.fps_kamera === undefined) {
      teks.hidden = true;
      saran.hidden = true;
      return;
    }
    teks.textContent =
      `Kamera ${angka1(k.fps_kamera)} fps · diolah ${angka1(k.fps_olah)} fps · ` +
      `biaya per frame ${angka1(k.biaya_ms_p50)} ms (p99 ${angka1(k.biaya_ms_p99)} ms) · ` +
      `frame hilang ${k.frame_hilang} · penonton video ${k.penonton}`;
    teks.hidden = false;
    const lambat = k.fps_kamera > 0 && k.fps_kamera < FPS_CUKUP;
    saran.textContent = lambat
      ? `Kamera hanya mengirim ${angka1(k.fps_kamera)} frame per detik (kurang dari ${FPS_CUKUP}): ` +
        'kilatan laser yang singkat bisa terlewat. Tambah cahaya ruangan, pakai port USB lain, atau pilih kamera lain.'
      : '';
    saran.hidden = !lambat;
  }

  function terapkanKeadaan(s) {
    halaman.sesi = Boolean(s.aktif);
    $('pesan-sesi').hidden = !halaman.sesi;
    $('tombol-ulang').hidden = halaman.sesi;
    $('tombol-matikan').hidden = halaman.sesi;
    $('saklar-uji').disabled = halaman.sesi;
    gambarKamera(typeof s.cam === 'string' ? s.cam : '', s.aktif ? true : Boolean(s.preview));
    if ('kesehatan' in s) gambarKesehatan(s.kesehatan);
  }

  let aliran = { terbuka: false };
  let keadaanTerakhir = -Infinity;

  async function tanyaKeadaan() {
    const kini = performance.now();
    if (!aliran.terbuka || kini - keadaanTerakhir >= JEDA_KEADAAN_ALIRAN_MS) {
      keadaanTerakhir = kini;
      try {
        terapkanKeadaan(await ambil('/api/state'));
      } catch (e) {
        if (!aliran.terbuka) $('kamera-teks').textContent = 'aplikasi tidak menjawab';
      }
    }
    setTimeout(tanyaKeadaan, JEDA_KEADAAN_MS);
  }

  async function nyalakanKamera() {
    const r = await kirim('/api/kalibrasi/preview').catch(() => null);
    if (r && r.status !== 200) pesan('pesan-kamera', galatDari(r), 'galat');
  }

  // ---- camera picker -------------------------------------------------------------------------

  function pilihan(induk, type, id, judul, ket, kini) {
    const label = document.createElement('label');
    label.className = 'kartu kartu-kecil';
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'kamera';
    input.value = type + ':' + id;
    input.checked = kini;
    input.addEventListener('change', () => pilihKamera(type, id, judul));
    const j = document.createElement('span');
    j.className = 'kartu-judul';
    j.textContent = judul;
    label.append(input, j);
    if (ket) {
      const k = document.createElement('span');
      k.className = 'kartu-ket';
      k.textContent = ket;
      label.appendChild(k);
    }
    induk.appendChild(label);
  }

  function gambarKameraDaftar(d) {
    const kini = d.current && typeof d.current === 'object' ? d.current : {};
    if (typeof kini.type === 'string') {
      halaman.sumber = kini.type;
      gambarSaranAdaptif();
    }
    const webcamKini = kini.type === 'webcam';
    const idKini = Number.isFinite(Number(kini.id)) ? Number(kini.id) : webcamKini ? 0 : 3;

    const tablet = $('daftar-tablet');
    tablet.replaceChildren();
    const daftarTablet = Array.isArray(d.tablet) ? d.tablet.slice() : [];
    $('tablet-kosong').hidden = daftarTablet.length > 0;
    if (!daftarTablet.some((c) => Number(c.id) === 3)) daftarTablet.push({ id: 3, label: 'bawaan' });
    if (!webcamKini && !daftarTablet.some((c) => Number(c.id) === idKini)) daftarTablet.push({ id: idKini, label: 'dipakai sekarang' });
    for (const c of daftarTablet) {
      pilihan(tablet, 'tablet', Number(c.id), 'Kamera tablet ' + c.id, c.label, !webcamKini && Number(c.id) === idKini);
    }

    const webcam = $('daftar-webcam');
    webcam.replaceChildren();
    const daftarWebcam = Array.isArray(d.webcam) ? d.webcam : [];
    for (const c of daftarWebcam) {
      pilihan(webcam, 'webcam', Number(c.id), c.label, '', webcamKini && Number(c.id) === idKini);
    }
    if (daftarWebcam.length === 0) {
      const kosong = document.createElement('p');
      kosong.id = 'webcam-kosong';
      kosong.className = 'ket-kecil';
      kosong.textContent = 'Tidak ada webcam yang ditemukan di komputer ini.';
      webcam.append(kosong);
    }
    const nama = Array.isArray(d.webcam_names) ? d.webcam_names : [];
    $('webcam-nama').hidden = nama.length === 0;
    $('webcam-nama').textContent = 'Perangkat terpasang: ' + nama.join(', ');
    const exp = $('exposure');
    exp.hidden = !d.exposure_note;
    exp.textContent = 'Eksposur webcam: ' + (d.exposure_note || '') + (d.exposure_locked ? '' : ' (tidak terkunci)');
  }

  async function cariKamera() {
    $('kamera-cari').hidden = false;
    $('tombol-cari').disabled = true;
    try {
      halaman.kamera = await ambil('/api/kamera/list');
      gambarKameraDaftar(halaman.kamera);
    } catch (e) {
      pesan('pesan-kamera', 'Daftar kamera tidak bisa dibaca.', 'galat');
    }
    $('kamera-cari').hidden = true;
    $('tombol-cari').disabled = false;
  }

  async function pilihKamera(type, id, judul) {
    const r = await kirim('/api/kamera/pilih', { type, id }).catch(() => null);
    if (!r || r.status !== 200) {
      pesan('pesan-kamera', r ? galatDari(r) : 'Aplikasi tidak menjawab.', 'galat');
      return;
    }
    if (halaman.sesi) {
      halaman.sumber = type;
      gambarSaranAdaptif();
      pesan('pesan-kamera', judul + ' dipilih; dipakai saat kamera sesi dinyalakan lagi.', 'ok');
      return;
    }
    halaman.sumber = type;
    gambarSaranAdaptif();
    pesan('pesan-kamera', judul + ' dipilih. Menyalakan kamera…', 'ok');
    halaman.fw = 0; // another camera may have another size
    await nyalakanKamera();
  }

  // ---- detection settings --------------------------------------------------------------------

  // Most ordinary webcams blur and dim a flash below what the standard detection accepts; the
  // adaptive one finds them. Recommended whenever a webcam is used with the standard one.
  function gambarSaranAdaptif() {
    $('saran-adaptif').hidden = !(halaman.sumber === 'webcam' && halaman.deteksi === 'standar');
  }

  async function pakaiAdaptif() {
    const r = await kirim('/api/kalibrasi/deteksi', { mode: 'adaptif' }).catch(() => null);
    if (!r || r.status !== 200) {
      pesan('pesan-kamera', r ? galatDari(r) : 'Aplikasi tidak menjawab.', 'galat');
      return;
    }
    halaman.deteksi = 'adaptif';
    for (const el of document.querySelectorAll('input[name="deteksi"]')) el.checked = el.value === 'adaptif';
    gambarSaranAdaptif();
  }

  function isiDeteksi(awal) {
    const thr = $('threshold');
    thr.value = awal.threshold;
    $('threshold-nilai').textContent = awal.threshold;
    for (const r of document.querySelectorAll('input[name="laser_mode"]')) r.checked = r.value === awal.laser_mode;
    for (const r of document.querySelectorAll('input[name="deteksi"]')) r.checked = r.value === awal.deteksi;
    isiHijau(awal.green_hsv || {});
  }

  function isiHijau(g) {
    for (const k of ['h_min', 'h_max', 's_min']) {
      if (g[k] === undefined) continue;
      $(k).value = g[k];
      $(k + '-nilai').textContent = g[k];
    }
  }

  async function simpanDeteksi(url, body, terapkan) {
    const r = await kirim(url, body).catch(() => null);
    if (!r || r.status !== 200) {
      pesan('pesan-deteksi', r ? galatDari(r) : 'Aplikasi tidak menjawab.', 'galat');
      return;
    }
    terapkan(r.data);
    pesan('pesan-deteksi', 'Tersimpan.', 'ok');
  }

  function pasangDeteksi() {
    const thr = $('threshold');
    thr.addEventListener('input', () => {
      $('threshold-nilai').textContent = thr.value;
    });
    thr.addEventListener('change', () =>
      simpanDeteksi('/api/kalibrasi/threshold', { nilai: Number(thr.value) }, (d) => {
        thr.value = d.threshold;
        $('threshold-nilai').textContent = d.threshold;
      }),
    );
    for (const r of document.querySelectorAll('input[name="laser_mode"]')) {
      r.addEventListener('change', () => simpanDeteksi('/api/kalibrasi/laser_mode', { mode: r.value }, () => {}));
    }
    for (const r of document.querySelectorAll('input[name="deteksi"]')) {
      r.addEventListener('change', () =>
        simpanDeteksi('/api/kalibrasi/deteksi', { mode: r.value }, () => {
          halaman.deteksi = r.value;
          gambarSaranAdaptif();
        }),
      );
    }
    for (const s of document.querySelectorAll('input[data-hsv]')) {
      s.addEventListener('input', () => {
        $(s.id + '-nilai').textContent = s.value;
      });
      s.addEventListener('change', () =>
        simpanDeteksi('/api/kalibrasi/green_hsv', { [s.dataset.hsv]: Number(s.value) }, (d) => isiHijau(d.green_hsv)),
      );
    }
  }

  // ---- detection test ------------------------------------------------------------------------

  let ujiJalan = false;

  function gambarUji(t) {
    $('saklar-uji').checked = Boolean(t.testing);
    const shots = Array.isArray(t.shots) ? t.shots : [];
    const daftar = $('daftar-uji');
    if (daftar.dataset.kunci !== shots.join(',')) {
      daftar.dataset.kunci = shots.join(',');
      daftar.replaceChildren();
      for (const nilai of shots.slice(-24)) {
        const li = document.createElement('li');
        li.className = 'tembakan';
        li.dataset.nilai = nilai;
        li.textContent = nilai;
        daftar.appendChild(li);
      }
      if (daftar.lastElementChild) daftar.lastElementChild.classList.add('terbaru');
    }
    $('uji-kosong').hidden = shots.length > 0;
    // The count, so switching the detection shows what it changes.
    $('uji-jumlah').hidden = shots.length === 0;
    $('uji-jumlah').textContent = `${shots.length} kilatan terdeteksi sejak uji dinyalakan.`;
    $('uji-popper').hidden = !t.popper_down;
  }

  async function tanyaUji() {
    if (ujiJalan) return;
    ujiJalan = true;
    while (halaman.tab === 'uji') {
      try {
        gambarUji(await ambil('/api/kalibrasi/trial'));
      } catch (e) {
        // The next round asks again.
      }
      await new Promise((r) => setTimeout(r, JEDA_UJI_MS));
    }
    ujiJalan = false;
  }

  async function saklarUji() {
    const on = $('saklar-uji').checked;
    const r = await kirim('/api/kalibrasi/uji', { on }).catch(() => null);
    if (!r || r.status !== 200) {
      $('saklar-uji').checked = !on;
      pesan('pesan-uji', r ? (r.status === 409 ? 'Uji tidak bisa dijalankan selama ada sesi.' : galatDari(r)) : 'Aplikasi tidak menjawab.', 'galat');
      return;
    }
    pesan('pesan-uji', on ? 'Uji deteksi menyala: tembak sasarannya.' : 'Uji deteksi mati.', 'ok');
  }

  // ---- point-of-impact offset ----------------------------------------------------------------

  // [dx, dy] in millimetres (x right, y up) as the shooter reads it on the sheet.
  function teksKoreksi(k) {
    if (!Array.isArray(k) || k.length !== 2) return 'tidak ada';
    const arah = (v, plus, minus) => `${Math.abs(v).toFixed(1)} mm ${v >= 0 ? plus : minus}`;
    return `${arah(k[0], 'ke kanan', 'ke kiri')}, ${arah(k[1], 'ke atas', 'ke bawah')}`;
  }

  function gambarKoreksi(k) {
    $('koreksi-nilai').textContent = teksKoreksi(k);
  }

  async function kirimKoreksi(body) {
    const r = await kirim('/api/kalibrasi/koreksi', body).catch(() => null);
    if (!r || r.status !== 200) {
      pesan('pesan-koreksi', r ? galatDari(r) : 'Aplikasi tidak menjawab.', 'galat');
      return;
    }
    gambarKoreksi(r.data.koreksi_mm);
    pesan(
      'pesan-koreksi',
      body.pakai ? `Koreksi dari ${r.data.jumlah} tembakan dipakai.` : 'Koreksi dihapus.',
      'ok',
    );
  }

  // ---- start ---------------------------------------------------------------------------------

  document.addEventListener('DOMContentLoaded', () => {
    const main = $('kalibrasi');
    let awal = {};
    try {
      awal = JSON.parse(main.dataset.awal || '{}');
    } catch (e) {
      awal = {};
    }
    halaman.sesi = main.dataset.sesi === '1';
    halaman.perlu = main.dataset.perlu || '';
    halaman.status = { baja: main.dataset.baja === '1', kertas: main.dataset.kertas === '1' };
    gambarStatus();
    isiDeteksi(awal);
    gambarKoreksi(awal.koreksi_mm);
    pasangDeteksi();
    halaman.deteksi = awal.deteksi;
    halaman.sumber = awal.source && typeof awal.source === 'object' ? awal.source.type : '';
    gambarSaranAdaptif();
    $('tombol-pakai-adaptif').addEventListener('click', pakaiAdaptif);

    for (const t of TAB) $('tab-' + t).addEventListener('click', () => bukaTab(t));
    document.querySelectorAll('[data-buka]').forEach((a) =>
      a.addEventListener('click', (e) => {
        e.preventDefault();
        bukaTab(a.dataset.buka);
      }),
    );

    const svg = $('lapisan');
    svg.addEventListener('pointerdown', tekan);
    svg.addEventListener('pointermove', gerak);
    svg.addEventListener('pointerup', lepas);
    svg.addEventListener('pointercancel', lepas);
    $('video').addEventListener('load', aturUkuranVideo);
    $('video').addEventListener('error', () => {
      $('video').removeAttribute('src');
      halaman.videoAktif = false;
    });
    window.addEventListener('resize', gambarLapisan);

    $('tombol-tambah-zona').addEventListener('click', () => {
      halaman.menaruh = true;
      gambarLapisan();
    });
    $('tombol-simpan-zona').addEventListener('click', simpanZona);
    $('tombol-batal-titik').addEventListener('click', () => {
      halaman.titik.pop();
      lupakanPenanda();
      gambarLapisan();
    });
    $('tombol-ulang-titik').addEventListener('click', () => {
      halaman.titik = [];
      lupakanPenanda();
      gambarLapisan();
    });
    $('tombol-simpan-kertas').addEventListener('click', () => simpanKertas(false));
    $('tombol-penanda').addEventListener('click', () => pakaiPenanda(false));
    $('tombol-simpan-penanda').addEventListener('click', () => pakaiPenanda(true));
    $('tombol-pakai-saran').addEventListener('click', () => pakaiPenanda(true));
    $('tombol-paksa-kertas').addEventListener('click', () => simpanKertas(true));
    $('saklar-uji').addEventListener('change', saklarUji);
    $('tombol-koreksi-pakai').addEventListener('click', () => kirimKoreksi({ pakai: true }));
    $('tombol-koreksi-hapus').addEventListener('click', () => kirimKoreksi({ hapus: true }));
    $('tombol-reset-uji').addEventListener('click', async () => {
      const r = await kirim('/api/kalibrasi/reset').catch(() => null);
      pesan('pesan-uji', r && r.status === 200 ? 'Tembakan uji dihapus, semua popper ditegakkan.' : 'Reset gagal.', r && r.status === 200 ? 'ok' : 'galat');
    });
    $('tombol-cari').addEventListener('click', cariKamera);
    $('tombol-nyalakan').addEventListener('click', nyalakanKamera);
    $('tombol-ulang').addEventListener('click', nyalakanKamera);
    $('tombol-matikan').addEventListener('click', () => kirim('/api/kalibrasi/stop').catch(() => {}));
    // Leaving the page shows the detector's own drawing again.
    window.addEventListener('pagehide', () => {
      fetch('/api/kalibrasi/edit', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: '{"target": null}',
        keepalive: true,
      }).catch(() => {});
    });

    muatZona();
    let pertama = location.hash.replace('#', '');
    if (!TAB.includes(pertama)) {
      const kurang = (perluUntuk(halaman.perlu) || []).find((k) => !halaman.status[k]);
      pertama = kurang || 'kamera';
    }
    bukaTab(pertama);
    aliran = V.aliran({
      sesi: terapkanKeadaan,
      kamera: (k) => gambarKamera(typeof k.cam === 'string' ? k.cam : '', halaman.sesi || Boolean(k.preview)),
    });
    tanyaKeadaan();
  });
})();
