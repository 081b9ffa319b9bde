// Runs on the audio thread: finds the trigger's click in the microphone signal. A click is a
// transient: within a millisecond the signal jumps far above the room's running level. The
// running level follows the room slowly (fans, talk, the laser's own hum), so a steady noise never
// counts and a sharp click always stands out. Sends the click's time on the AudioContext clock
// (the first sample over the threshold) and, a few times a second, the level for the meter. No
// samples ever leave this thread.
class KlikDetektor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const o = (options && options.processorOptions) || {};
    this.ambangDb = typeof o.ambangDb === 'number' ? o.ambangDb : 20;
    this.refrakterDetik = 0.15; // one click rings for a while; a trigger is never pulled twice this fast
    this.lantai = 0.01; // absolute floor: a near-silent room would otherwise make its own noise "loud"
    this.ruang = 0.001; // the room's running level (mean absolute value)
    this.kunciSampai = -1; // no click before this frame
    this.puncakMeter = 0;
    this.blokMeter = 0;
    // About 0.4 s to follow the room; per sample, at the context's rate.
    this.alfaRuang = 1 - Math.exp(-1 / (0.4 * sampleRate));
    this.port.onmessage = (e) => {
      if (e.data && typeof e.data.ambangDb === 'number') this.ambangDb = e.data.ambangDb;
    };
  }

  process(inputs) {
    const input = inputs[0];
    const data = input && input[0];
    if (!data) return true;
    const rasio = Math.pow(10, this.ambangDb / 20);
    for (let i = 0; i < data.length; i++) {
      const a = Math.abs(data[i]);
      const frame = currentFrame + i;
      if (a > this.puncakMeter) this.puncakMeter = a;
      if (frame >= this.kunciSampai && a > this.lantai && a > this.ruang * rasio) {
        this.port.postMessage({ klik: (currentFrame + i) / sampleRate, puncak: a, ruang: this.ruang });
        this.kunciSampai = frame + Math.round(this.refrakterDetik * sampleRate);
      }
      // The click's own ring does not raise the room's level, or the next click would be missed.
      if (frame >= this.kunciSampai) this.ruang += this.alfaRuang * (a - this.ruang);
    }
    if (++this.blokMeter >= 16) {
      // ~20 times a second at 48 kHz: enough for a meter, few enough messages
      this.port.postMessage({ puncak: this.puncakMeter, ruang: this.ruang, rasio });
      this.puncakMeter = 0;
      this.blokMeter = 0;
    }
    return true;
  }
}

registerProcessor('klik-detektor', KlikDetektor);
