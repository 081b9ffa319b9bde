// New-session form: preselects the target named by ?mode=, shows the challenge rules only for a
// challenge, remembers the last shooter's name on this computer, warns when starting would drop
// a session that is still live (the server replaces it without storing it), and sends only once.
(function () {
  'use strict';

  const KUNCI_NAMA = 'vorelin.nama';
  const TARGET = ['kertas', 'baja', 'campuran'];

  document.addEventListener('DOMContentLoaded', () => {
    const form = document.getElementById('form-sesi');
    if (!form) return;

    const mode = form.dataset.mode;
    if (TARGET.includes(mode)) {
      const pilihan = form.querySelector(`input[name="target"][value="${mode}"]`);
      if (pilihan) pilihan.checked = true;
    }

    // A disabled fieldset neither validates nor submits, so a hidden count can never block a
    // free-fire start.
    const challenge = document.getElementById('isian-challenge');
    const satuan = document.getElementById('satuan-jumlah');
    function perbarui() {
      const isChallenge = form.elements.tipe.value === 'challenge';
      challenge.hidden = !isChallenge;
      challenge.disabled = !isChallenge;
      satuan.textContent = form.elements.challenge_kind.value === 'hit_count' ? 'kena' : 'tembakan';
    }
    form.addEventListener('change', perbarui);
    perbarui();

    const nama = form.elements.nama;
    try {
      if (!nama.value) nama.value = localStorage.getItem(KUNCI_NAMA) || '';
      nama.select();
    } catch (e) {
      // Storage can be switched off; the field then just starts empty.
    }
    // One start per click: a second submit (a double click) would start a second session.
    const tombol = form.querySelector('button[type="submit"]');
    let terkirim = false;
    form.addEventListener('submit', (e) => {
      if (terkirim) {
        e.preventDefault();
        return;
      }
      terkirim = true;
      tombol.disabled = true;
      tombol.textContent = 'Memulai...';
      try {
        localStorage.setItem(KUNCI_NAMA, nama.value.trim());
      } catch (err) {
        // Remembering the name is a convenience only.
      }
    });
    // Coming back with the browser's Back button shows the page from its cache: enable it again.
    window.addEventListener('pageshow', () => {
      terkirim = false;
      tombol.disabled = false;
      tombol.textContent = 'Mulai';
    });

    fetch('/api/state', { cache: 'no-store' })
      .then((res) => res.json())
      .then((state) => {
        if (!state.aktif || state.selesai) return;
        document.getElementById('peringatan-nama').textContent = state.nama;
        document.getElementById('peringatan-sesi').hidden = false;
      })
      .catch(() => {});
  });
})();
