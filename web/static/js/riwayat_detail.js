// Session detail page: the stored shots drawn on the target, from the session's JSON.
(function () {
  'use strict';

  document.addEventListener('DOMContentLoaded', async () => {
    const svg = document.getElementById('sasaran-sesi');
    if (!svg) return;
    try {
      const res = await fetch(svg.dataset.sumber, { cache: 'no-store' });
      if (!res.ok) throw new Error(String(res.status));
      const sesi = await res.json();
      window.Sasaran.gambar(svg, sesi.shots || [], { pusat: sesi.grup && sesi.grup.pusat_mm });
      svg.dataset.siap = '1';
    } catch (e) {
      const pesan = document.getElementById('sasaran-gagal');
      if (pesan) pesan.hidden = false;
    }
  });
})();
