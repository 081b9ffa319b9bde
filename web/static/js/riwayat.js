// History page: deleting a stored session asks first, and sends once; the progress charts of a
// chosen shooter and target, drawn as plain SVG from /api/riwayat/perkembangan.
(function () {
  'use strict';

  const SVG = 'http://www.w3.org/2000/svg';
  const LEBAR = 300, TINGGI = 110, TEPI_KIRI = 34, TEPI = 8, TEPI_BAWAH = 16;
  const NAMA_TARGET = { kertas: 'Kertas', baja: 'Baja', campuran: 'Campuran' };
  // What each chart shows; `turun` marks figures where smaller is better. The draw time is the
  // first shot after time zero.
  const UKURAN = [
    { kunci: 'skor', judul: 'Skor', satuan: '' },
    { kunci: 'akurasi', judul: 'Akurasi', satuan: '%' },
    { kunci: 'sebaran_mm', judul: 'Sebaran grup (mm)', satuan: ' mm', turun: true },
    { kunci: 'draw_s', judul: 'Waktu cabut (dtk)', satuan: ' dtk', turun: true },
  ];

  function el(name, attrs = {}, text) {
    const node = document.createElementNS(SVG, name);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function angka(v, satuan) {
    const teks = Number.isInteger(v) ? String(v) : v.toFixed(2).replace('.', ',');
    return teks + satuan;
  }

  // One small line chart: one point per session that has the figure, in session order; a session
  // without it leaves a gap in the line rather than a made-up value.
  function grafik(titik, ukuran) {
    const fig = document.createElement('figure');
    fig.className = 'grafik';
    fig.dataset.ukuran = ukuran.kunci;
    const cap = document.createElement('figcaption');
    cap.textContent = ukuran.judul;
    if (ukuran.turun) cap.title = 'Makin kecil makin baik';
    fig.append(cap);

    const svg = el('svg', { viewBox: `0 0 ${LEBAR} ${TINGGI}`, role: 'img', 'aria-label': ukuran.judul });
    const nilai = titik.map((t) => (typeof t[ukuran.kunci] === 'number' ? t[ukuran.kunci] : null));
    const ada = nilai.filter((v) => v !== null);
    if (ada.length === 0) {
      svg.append(el('text', { x: LEBAR / 2, y: TINGGI / 2, 'text-anchor': 'middle', class: 'grafik-kosong' }, 'Tidak ada data'));
      fig.append(svg);
      return fig;
    }
    let min = Math.min(...ada, ukuran.kunci === 'akurasi' ? 0 : Infinity);
    let max = Math.max(...ada, ukuran.kunci === 'akurasi' ? 100 : -Infinity);
    if (min === max) { min -= 1; max += 1; }  // one value (or one session): a flat line mid-height
    const lebarData = LEBAR - TEPI_KIRI - TEPI, tinggiData = TINGGI - TEPI - TEPI_BAWAH;
    const x = (i) => TEPI_KIRI + (titik.length === 1 ? lebarData / 2 : (lebarData * i) / (titik.length - 1));
    const y = (v) => TEPI + tinggiData - ((v - min) / (max - min)) * tinggiData;

    svg.append(el('line', { x1: TEPI_KIRI, y1: TEPI, x2: TEPI_KIRI, y2: TEPI + tinggiData, class: 'sumbu' }));
    svg.append(el('line', { x1: TEPI_KIRI, y1: TEPI + tinggiData, x2: LEBAR - TEPI, y2: TEPI + tinggiData, class: 'sumbu' }));
    svg.append(el('text', { x: TEPI_KIRI - 4, y: TEPI + 4, 'text-anchor': 'end', class: 'label-sumbu' }, angka(max, '')));
    svg.append(el('text', { x: TEPI_KIRI - 4, y: TEPI + tinggiData, 'text-anchor': 'end', class: 'label-sumbu' }, angka(min, '')));

    let ruas = [];
    const garis = () => {
      if (ruas.length > 1) svg.append(el('polyline', { points: ruas.join(' '), class: 'garis' }));
      ruas = [];
    };
    nilai.forEach((v, i) => {
      if (v === null) return garis();
      ruas.push(`${x(i).toFixed(1)},${y(v).toFixed(1)}`);
    });
    garis();
    nilai.forEach((v, i) => {
      if (v === null) return;
      const c = el('circle', { cx: x(i).toFixed(1), cy: y(v).toFixed(1), r: 3.5, class: 'titik' });
      c.dataset.id = titik[i].id;
      c.dataset.nilai = v;
      c.dataset.waktu = titik[i].waktu;
      c.append(el('title', {}, `${titik[i].waktu}: ${angka(v, ukuran.satuan)}`));
      svg.append(c);
    });
    svg.append(el('text', { x: TEPI_KIRI, y: TINGGI - 3, class: 'label-sumbu' }, titik[0].waktu.slice(0, 10)));
    if (titik.length > 1) {
      svg.append(el('text', { x: LEBAR - TEPI, y: TINGGI - 3, 'text-anchor': 'end', class: 'label-sumbu' },
        titik[titik.length - 1].waktu.slice(0, 10)));
    }
    fig.append(svg);
    return fig;
  }

  async function ambil(nama, target) {
    const q = new URLSearchParams();
    if (nama) q.set('nama', nama);
    if (target) q.set('target', target);
    const res = await fetch('/api/riwayat/perkembangan?' + q.toString());
    if (!res.ok) throw new Error('HTTP ' + res.status);
    return res.json();
  }

  function isi(select, nilai, label) {
    select.replaceChildren(...nilai.map((v) => {
      const o = document.createElement('option');
      o.value = v;
      o.textContent = label ? label(v) : v;
      return o;
    }));
  }

  async function perkembangan() {
    const form = document.getElementById('pilih-perkembangan');
    if (!form) return;
    const pilihNama = document.getElementById('perkembangan-nama');
    const pilihTarget = document.getElementById('perkembangan-target');
    const wadah = document.getElementById('grafik-perkembangan');
    const kosong = document.getElementById('perkembangan-kosong');
    let nomor = 0;  // a slow answer to an older choice never overwrites a newer one

    const gambar = async () => {
      const ini = ++nomor;
      let data;
      try {
        data = await ambil(pilihNama.value, pilihTarget.value);
      } catch (e) {
        data = { titik: [] };
      }
      if (ini !== nomor) return;
      const titik = Array.isArray(data.titik) ? data.titik : [];
      wadah.replaceChildren(...(titik.length ? UKURAN.map((u) => grafik(titik, u)) : []));
      wadah.dataset.jumlah = titik.length;
      kosong.hidden = titik.length > 0;
    };

    try {
      const awal = await ambil('', '');
      isi(pilihNama, awal.pilihan?.nama ?? []);
      isi(pilihTarget, awal.pilihan?.target ?? [], (t) => NAMA_TARGET[t] ?? t);
    } catch (e) {
      // Without the choices the section simply says there is nothing yet.
    }
    form.addEventListener('change', gambar);
    await gambar();
    form.dataset.siap = '1';
  }

  document.addEventListener('DOMContentLoaded', () => {
    for (const form of document.querySelectorAll('form[data-konfirmasi]')) {
      let terkirim = false;
      form.addEventListener('submit', (e) => {
        if (terkirim || !window.confirm(form.dataset.konfirmasi)) {
          e.preventDefault();
          return;
        }
        terkirim = true;
      });
    }
    perkembangan();
  });
})();
