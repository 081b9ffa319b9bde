// Live page: the second witness, opt-in. With "Dengar klik pelatuk" on, the page listens to the
// microphone, a worklet (klik-worklet.js) finds the trigger's click, and the click's time, turned
// into the server's clock, goes to /api/klik in small batches. The server pairs clicks with the
// shots the camera saw; a click no shot followed shows here as a possible missed shot. Only the
// times leave the page, never the sound. Without the microphone nothing here runs.
(function () {
  'use strict';

  const V = window.Vorelin;
  const $ = (id) => document.getElementById(id);
  const JEDA_KIRIM_MS = 300; // a batch a third of a second: the grey mark follows soon enough
  const JEDA_JAM_MS = 1000; // clock samples and the witness's counts while listening
  const JEDA_SUSUL_MS = 300; // a little more than the server's pairing window
  const KUNCI_AMBANG = 'vorelin.saksi.ambang';
  const AMBANG_AWAL = 20; // dB over the room's level

  let konteks = null;
  let aliran = null;
  let simpul = null;
  let hidup = false;
  let memulai = false; // the microphone is being opened: a second tick must not open another
  let antre = []; // clicks waiting to be sent, performance.now() ms
  let mengirim = false;
  let jamTimer = null;
  let kirimTimer = null;
  let terdengar = 0;

  // ---- The server's clock -------------------------------------------------------------------
  // Server epoch ms minus performance.now(), from the exchange with the shortest round trip: the
  // server read its clock inside that trip, at worst half of it away from the middle.
  let selisih = null;
  let rttTerbaik = Infinity;

  function catatJam(serverMs, kirim, terima) {
    if (typeof serverMs !== 'number') return;
    const rtt = terima - kirim;
    if (rtt > rttTerbaik) return;
    rttTerbaik = rtt;
    selisih = serverMs - (kirim + terima) / 2;
  }

  // performance.now() minus the audio clock (ms), as the median of the last readings. One reading
  // jitters by a render quantum or more on a busy machine; two clicks converted with different
  // readings would lose their spacing, which is what the server pairs with the camera's flashes.
  let bezaAudio = [];

  function catatBezaAudio() {
    const cap = konteks.getOutputTimestamp ? konteks.getOutputTimestamp() : null;
    const beza =
      cap && cap.performanceTime > 0
        ? cap.performanceTime - cap.contextTime * 1000
        : performance.now() - konteks.currentTime * 1000;
    bezaAudio.push(beza);
    if (bezaAudio.length > 41) bezaAudio.shift(); // about two seconds of meter messages
  }

  // A time on the audio clock (seconds) as performance.now() milliseconds.
  function perfDariAudio(t) {
    if (bezaAudio.length === 0) catatBezaAudio();
    const urut = [...bezaAudio].sort((a, b) => a - b);
    return t * 1000 + urut[urut.length >> 1];
  }

  // ---- What the server knows --------------------------------------------------------------
  function gambar(s) {
    if (!s) return;
    const k = s.saksi;
    if (k) {
      $('saksi-ringkas').textContent =
        `Terlihat kamera ${k.cocok} dari ${k.klik} · tembakan tanpa klik ${k.tembakan_tanpa_klik}`;
    }
    const daftar = $('saksi-terlewat');
    const lewat = Array.isArray(s.saksi_terlewat) ? s.saksi_terlewat : [];
    const kunci = lewat.join(',');
    if (daftar.dataset.kunci === kunci) return;
    daftar.dataset.kunci = kunci;
    daftar.replaceChildren(
      ...lewat.map((t) => {
        const li = document.createElement('li');
        li.className = 'saksi-tanda';
        li.dataset.t = t;
        li.textContent = `${V.jam(t, 2)} · kemungkinan tembakan terlewat`;
        return li;
      })
    );
  }

  async function tanyaJam() {
    const kirim = performance.now();
    try {
      const res = await fetch('/api/state', { cache: 'no-store' });
      const terima = performance.now();
      if (!res.ok) return;
      const s = await res.json();
      catatJam(s.server_ms, kirim, terima);
      gambar(s);
    } catch (e) {
      // The live page shows the lost connection; clicks wait in the queue meanwhile.
    }
  }

  // ---- Sending ------------------------------------------------------------------------------
  async function kirim() {
    if (mengirim || antre.length === 0 || selisih === null) return;
    mengirim = true;
    const batch = antre;
    antre = [];
    const t_ms = batch.map((p) => Math.round(p + selisih));
    const mulai = performance.now();
    try {
      const res = await fetch('/api/klik', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ t_ms }),
      });
      if (res.ok) {
        const s = await res.json();
        catatJam(s.server_ms, mulai, performance.now());
        gambar(s);
        // A click still inside its window becomes a possible miss soon: show it then, not at
        // the next regular poll.
        if (s.saksi && s.saksi.klik_tanpa_tembakan > s.saksi_terlewat.length) setTimeout(tanyaJam, JEDA_SUSUL_MS);
      } else if (res.status !== 409) {
        antre = batch.concat(antre); // a passing failure: try again (the server drops repeats)
      } // 409: no session any more; those clicks belong to nothing
    } catch (e) {
      antre = batch.concat(antre);
    } finally {
      mengirim = false;
    }
  }

  // ---- Listening ----------------------------------------------------------------------------
  function ambangDb() {
    return Number($('saksi-ambang').value);
  }

  function gambarMeter(puncak, ruang, rasio) {
    // -60 dB .. 0 dB across the bar.
    const posisi = (x) => Math.max(0, Math.min(1, 1 + (20 * Math.log10(Math.max(x, 1e-6))) / 60));
    $('saksi-meter-isi').style.width = (posisi(puncak) * 100).toFixed(1) + '%';
    $('saksi-meter-ambang').style.left = (posisi(Math.max(0.01, ruang * rasio)) * 100).toFixed(1) + '%';
  }

  function diKlik(msg) {
    if (!konteks) return;
    catatBezaAudio();
    if (typeof msg.klik === 'number') {
      antre.push(perfDariAudio(msg.klik));
      terdengar += 1;
      $('saksi-terdengar').textContent = String(terdengar);
    }
    if (typeof msg.puncak === 'number' && typeof msg.rasio === 'number') gambarMeter(msg.puncak, msg.ruang, msg.rasio);
  }

  async function mulaiDengar() {
    $('saksi-pesan').hidden = true;
    memulai = true;
    try {
      // The room as it is: the browser's voice processing would flatten the very click we want.
      aliran = await navigator.mediaDevices.getUserMedia({
        audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false },
      });
      konteks = new AudioContext();
      await konteks.audioWorklet.addModule('/static/js/klik-worklet.js');
      simpul = new AudioWorkletNode(konteks, 'klik-detektor', {
        numberOfInputs: 1,
        numberOfOutputs: 0,
        processorOptions: { ambangDb: ambangDb() },
      });
      simpul.port.onmessage = (e) => diKlik(e.data);
      konteks.createMediaStreamSource(aliran).connect(simpul);
      if (konteks.state !== 'running') await konteks.resume();
    } catch (e) {
      memulai = false;
      berhentiDengar();
      $('saksi-dengar').checked = false;
      $('saksi-pesan').textContent = 'Mikrofon tidak bisa dipakai: ' + (e && e.message ? e.message : e);
      $('saksi-pesan').hidden = false;
      return;
    }
    memulai = false;
    hidup = true;
    if (!$('saksi-dengar').checked) {
      berhentiDengar(); // turned off again while the microphone was opening
      return;
    }
    $('saksi-atur').hidden = false;
    // A few exchanges at once, so the first clicks are sent on a settled clock rather than
    // shifting when a shorter round trip turns up later.
    const ini = konteks;
    for (let i = 0; i < 4 && konteks === ini; i++) await tanyaJam();
    if (konteks !== ini) return; // stopped (or stopped and started again) meanwhile
    jamTimer = setInterval(tanyaJam, JEDA_JAM_MS);
    kirimTimer = setInterval(kirim, JEDA_KIRIM_MS);
  }

  function berhentiDengar() {
    hidup = false;
    clearInterval(jamTimer);
    clearInterval(kirimTimer);
    kirim(); // what was heard until now still counts
    if (aliran) for (const track of aliran.getTracks()) track.stop();
    if (konteks) konteks.close().catch(() => {});
    aliran = konteks = simpul = null;
    bezaAudio = [];
    $('saksi-atur').hidden = true;
  }

  document.addEventListener('DOMContentLoaded', () => {
    const centang = $('saksi-dengar');
    if (!centang) return;
    if (!navigator.mediaDevices || !window.AudioWorkletNode) {
      centang.disabled = true;
      $('saksi-pesan').textContent = 'Peramban ini tidak bisa mendengar mikrofon.';
      $('saksi-pesan').hidden = false;
      return;
    }
    const ambang = $('saksi-ambang');
    const tersimpan = Number(localStorage.getItem(KUNCI_AMBANG));
    ambang.value = String(tersimpan >= Number(ambang.min) && tersimpan <= Number(ambang.max) ? tersimpan : AMBANG_AWAL);
    $('saksi-ambang-nilai').textContent = ambang.value + ' dB';
    ambang.addEventListener('input', () => {
      $('saksi-ambang-nilai').textContent = ambang.value + ' dB';
      localStorage.setItem(KUNCI_AMBANG, ambang.value);
      if (simpul) simpul.port.postMessage({ ambangDb: ambangDb() });
    });
    centang.addEventListener('change', () => {
      if (centang.checked && !hidup && !memulai) mulaiDengar();
      else if (!centang.checked && hidup) berhentiDengar();
    });
  });
})();
