// The paper target as printed, drawn in SVG with the shots on it: the session detail page and the
// live page share it. Geometry as the print tool lays it out: a 1000-unit canvas, ten rings of 45
// units, the black aiming area over rings 7 to 10, and the canvas 186 mm wide on the A4 sheet;
// shot positions come in millimetres from the centre, x right, y up.
(function () {
  'use strict';

  const NS = 'http://www.w3.org/2000/svg';
  const KANVAS = 1000;
  const PUSAT = KANVAS / 2;
  const CINCIN = 10;
  const LEBAR_CINCIN = 45;
  const HITAM_DARI = 7;
  const SISI_MM = 186;
  const UNIT_PER_MM = KANVAS / SISI_MM;

  function el(nama, atribut) {
    const e = document.createElementNS(NS, nama);
    for (const [k, v] of Object.entries(atribut || {})) e.setAttribute(k, v);
    return e;
  }

  // Millimetres from the centre -> canvas units (y down).
  function keKanvas(xMm, yMm) {
    return [PUSAT + xMm * UNIT_PER_MM, PUSAT - yMm * UNIT_PER_MM];
  }

  function gambarSasaran(svg) {
    svg.setAttribute('viewBox', '0 0 ' + KANVAS + ' ' + KANVAS);
    svg.replaceChildren();
    svg.appendChild(el('rect', { x: 0, y: 0, width: KANVAS, height: KANVAS, fill: '#fff' }));
    const rHitam = (CINCIN + 1 - HITAM_DARI) * LEBAR_CINCIN;
    svg.appendChild(el('circle', { cx: PUSAT, cy: PUSAT, r: rHitam, fill: '#000' }));
    for (let i = 1; i <= CINCIN; i++) {
      const r = i * LEBAR_CINCIN;
      svg.appendChild(el('circle', { cx: PUSAT, cy: PUSAT, r, fill: 'none', stroke: r < rHitam ? '#fff' : '#000', 'stroke-width': 2 }));
    }
    for (let nilai = 1; nilai < CINCIN; nilai++) {
      const tengah = (CINCIN - nilai + 0.5) * LEBAR_CINCIN;
      const warna = nilai >= HITAM_DARI ? '#fff' : '#000';
      for (const [dx, dy] of [[-1, 0], [1, 0], [0, -1], [0, 1]]) {
        const t = el('text', { x: PUSAT + dx * tengah, y: PUSAT + dy * tengah, fill: warna, 'font-size': 18,
          'text-anchor': 'middle', 'dominant-baseline': 'central', class: 'sasaran-angka' });
        t.textContent = String(nilai);
        svg.appendChild(t);
      }
    }
    const lapisan = el('g', { class: 'lapisan-tembakan' });
    svg.appendChild(lapisan);
    return lapisan;
  }

  // shots: [{no, x_mm, y_mm, nilai}] (entries without a position are skipped, their number kept);
  // opsi.pusat: [x, y] mm of the group centre; opsi.terakhir: mark the last shot.
  function gambar(svg, shots, opsi) {
    opsi = opsi || {};
    const lapisan = gambarSasaran(svg);
    let terakhir = null;
    for (const s of shots) {
      if (typeof s.x_mm !== 'number' || typeof s.y_mm !== 'number') continue;
      const [x, y] = keKanvas(s.x_mm, s.y_mm);
      const g = el('g', { class: 'tanda-tembakan', 'data-no': s.no, 'data-x-mm': s.x_mm, 'data-y-mm': s.y_mm });
      g.appendChild(el('circle', { cx: x, cy: y, r: 17, class: 'tanda-titik' }));
      const t = el('text', { x, y, class: 'tanda-no', 'text-anchor': 'middle', 'dominant-baseline': 'central',
        'font-size': 19 });
      t.textContent = String(s.no);
      g.appendChild(t);
      lapisan.appendChild(g);
      terakhir = g;
    }
    if (opsi.terakhir && terakhir) terakhir.classList.add('terakhir');
    if (Array.isArray(opsi.pusat)) {
      const [x, y] = keKanvas(opsi.pusat[0], opsi.pusat[1]);
      const p = el('g', { class: 'pusat-grup', 'data-x-mm': opsi.pusat[0], 'data-y-mm': opsi.pusat[1] });
      p.appendChild(el('line', { x1: x - 16, y1: y, x2: x + 16, y2: y }));
      p.appendChild(el('line', { x1: x, y1: y - 16, x2: x, y2: y + 16 }));
      lapisan.appendChild(p);
    }
  }

  window.Sasaran = { gambar, keKanvas, KANVAS, SISI_MM };
})();
