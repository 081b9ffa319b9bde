// New-session form: preselects the target named by ?mode=, shows the challenge rules only for a
// challenge, remembers the last shooter's name on this computer, and sends only once. When a
// session with shots is still live the server renders the choice between keeping and dropping it.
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

    // The drill's settings are remembered like the name, so a shooter starts the same drill again.
    // The session type is not: free fire stays the form's plain start.
    const KUNCI_LATIHAN = 'vorelin.latihan';
    const ISIAN_LATIHAN = ['challenge_kind', 'target_tembakan', 'aba_aba', 'jeda_min', 'jeda_max', 'par', 'par_dihitung'];
    function isian(namaIsian) {
      return form.elements[namaIsian];
    }
    try {
      const simpanan = JSON.parse(localStorage.getItem(KUNCI_LATIHAN) || 'null');
      if (simpanan && typeof simpanan === 'object') {
        for (const k of ISIAN_LATIHAN) {
          const el = isian(k);
          if (!el || !(k in simpanan)) continue;
          if (el.type === 'checkbox') el.checked = Boolean(simpanan[k]);
          else el.value = String(simpanan[k]);
        }
      }
    } catch (e) {
      // Nothing remembered: the form's defaults stand.
    }
    const jeda = document.getElementById('isian-jeda');
    function perbaruiLatihan() {
      const aba = isian('aba_aba').checked;
      jeda.hidden = !aba;
      for (const el of jeda.querySelectorAll('input')) el.disabled = !aba;
    }
    // The server refuses a drill it cannot run; the form says why before sending it.
    function detikIsian(el) {
      const teks = el.value.trim().replace(',', '.');
      return teks === '' ? null : /^\d+(\.\d*)?$/.test(teks) ? Number(teks) : NaN;
    }
    function periksaLatihan() {
      const min = isian('jeda_min');
      const max = isian('jeda_max');
      const par = isian('par');
      const a = detikIsian(min);
      const b = detikIsian(max);
      const p = detikIsian(par);
      const luar = (v, lo, hi) => v !== null && !(v >= lo && v <= hi);
      min.setCustomValidity(luar(a, 0.5, 10) ? 'Jeda harus antara 0,5 dan 10 detik.' : '');
      max.setCustomValidity(
        luar(b, 0.5, 10) ? 'Jeda harus antara 0,5 dan 10 detik.' : (a ?? 2) > (b ?? 5) ? 'Jeda paling lama tidak boleh kurang dari jeda paling cepat.' : ''
      );
      par.setCustomValidity(luar(p, 0.5, 60) ? 'Waktu par harus antara 0,5 dan 60 detik, atau kosong.' : '');
    }
    form.addEventListener('input', periksaLatihan);
    periksaLatihan();
    form.addEventListener('change', perbaruiLatihan);
    perbaruiLatihan();
    perbarui();
    function simpanLatihan() {
      const simpanan = {};
      for (const k of ISIAN_LATIHAN) {
        const el = isian(k);
        if (!el) continue;
        simpanan[k] = el.type === 'checkbox' ? el.checked : el.value;
      }
      try {
        localStorage.setItem(KUNCI_LATIHAN, JSON.stringify(simpanan));
      } catch (e) {
        // Remembering is a convenience only.
      }
    }

    const nama = form.elements.nama;
    try {
      if (!nama.value) nama.value = localStorage.getItem(KUNCI_NAMA) || '';
      nama.select();
    } catch (e) {
      // Storage can be switched off; the field then just starts empty.
    }
    // One start per click: a second submit (a double click) would start a second session. The
    // button that was pressed may carry a choice (keep or drop the running session); it travels
    // in a hidden field, since a disabled button sends nothing.
    const tombol = Array.from(form.querySelectorAll('button[type="submit"]'));
    const pilihanTombol = document.createElement('input');
    pilihanTombol.type = 'hidden';
    form.appendChild(pilihanTombol);
    const teksAsli = tombol.map((t) => t.textContent);
    let terkirim = false;
    form.addEventListener('submit', (e) => {
      if (terkirim) {
        e.preventDefault();
        return;
      }
      terkirim = true;
      if (e.submitter && e.submitter.name) {
        pilihanTombol.name = e.submitter.name;
        pilihanTombol.value = e.submitter.value;
      }
      for (const t of tombol) t.disabled = true;
      if (e.submitter) e.submitter.textContent = 'Memulai...';
      simpanLatihan();
      try {
        localStorage.setItem(KUNCI_NAMA, nama.value.trim());
      } catch (err) {
        // Remembering the name is a convenience only.
      }
    });
    // Coming back with the browser's Back button shows the page from its cache: enable it again.
    window.addEventListener('pageshow', () => {
      terkirim = false;
      pilihanTombol.removeAttribute('name');
      tombol.forEach((t, i) => {
        t.disabled = false;
        t.textContent = teksAsli[i];
      });
    });

    // Which targets are calibrated: a target without its calibration would send "Mulai" to the
    // calibration page, so the form says so beforehand and links there.
    // The server's tables (app.js reads them from the page's head); a missing one shows raw keys.
    const V = window.Vorelin;
    const PERLU = V ? V.LABEL.perlu : {};
    const perluUntuk = (t) => (Object.prototype.hasOwnProperty.call(PERLU, t) ? PERLU[t] : []);
    const namaKalibrasi = (k) => (V ? V.nama(V.LABEL.kalibrasi, k) : k);
    let status = null;
    function gambarSiap() {
      if (!status) return;
      for (const el of form.querySelectorAll('[data-siap]')) {
        const kurang = perluUntuk(el.dataset.siap).filter((k) => !status[k]);
        el.textContent = kurang.length ? 'perlu kalibrasi' : 'siap';
        el.classList.toggle('kartu-siap-belum', kurang.length > 0);
        el.hidden = false;
      }
      const pilihan = form.elements.target.value;
      const kurang = perluUntuk(pilihan).filter((k) => !status[k]);
      document.getElementById('perlu-kalibrasi').hidden = kurang.length === 0;
      document.getElementById('perlu-kalibrasi-teks').textContent =
        'Sasaran ini belum dikalibrasi: simpan dulu ' + kurang.map(namaKalibrasi).join(' dan ') + '.';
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
  });
})();
