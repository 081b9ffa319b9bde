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

    // Which targets are calibrated: a target without its calibration would send "Mulai" to the
    // calibration page, so the form says so beforehand and links there.
    const PERLU = { kertas: ['kertas'], baja: ['baja'], campuran: ['baja', 'kertas'] };
    const NAMA_KALIBRASI = { baja: 'zona popper', kertas: 'sudut kertas' };
    let status = null;
    function gambarSiap() {
      if (!status) return;
      for (const el of form.querySelectorAll('[data-siap]')) {
        const kurang = PERLU[el.dataset.siap].filter((k) => !status[k]);
        el.textContent = kurang.length ? 'perlu kalibrasi' : 'siap';
        el.classList.toggle('kartu-siap-belum', kurang.length > 0);
        el.hidden = false;
      }
      const pilihan = form.elements.target.value;
      const kurang = (PERLU[pilihan] || []).filter((k) => !status[k]);
      document.getElementById('perlu-kalibrasi').hidden = kurang.length === 0;
      document.getElementById('perlu-kalibrasi-teks').textContent =
        'Sasaran ini belum dikalibrasi: simpan dulu ' + kurang.map((k) => NAMA_KALIBRASI[k]).join(' dan ') + '.';
      document.getElementById('perlu-kalibrasi-tautan').href = '/kalibrasi?perlu=' + encodeURIComponent(pilihan);
    }
    form.addEventListener('change', gambarSiap);
    fetch('/api/kalibrasi/status', { cache: 'no-store' })
      .then((res) => res.json())
      .then((s) => {
        status = { baja: Boolean(s.baja), kertas: Boolean(s.kertas) };
        gambarSiap();
      })
      .catch(() => {});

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
