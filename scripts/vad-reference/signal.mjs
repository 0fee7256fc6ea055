// The parity test's signal, 16 kHz 16-bit: speech (two espeak-ng clips kept as mu-law in
// tests/pipeline/speech/data), silence, noise, music, speech over music, clicks and quiet speech.
// tests/pipeline/speech/silero_parity_test.cpp builds the same samples with the same integer steps.
import fs from 'node:fs';
import path from 'node:path';

export const kStep = 512;

function mulaw(byte) {
  const u = ~byte & 0xff;
  const magnitude = (((u & 0x0f) << 3) + 0x84) << ((u >> 4) & 7);
  return u & 0x80 ? 0x84 - magnitude : magnitude - 0x84;
}

function clip(v) {
  return Math.max(-32768, Math.min(32767, v));
}

export function makeSignal(dataDir) {
  const read = (name) => Array.from(fs.readFileSync(path.join(dataDir, name)), mulaw);
  const pt = read('vad_parity_pt.ul');
  const en = read('vad_parity_en.ul');
  const out = [];
  let seed = 12345;
  const noise = (count, shift) => {
    for (let i = 0; i < count; i++) {
      seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
      out.push(((seed >>> 16) - 32768) >> shift);
    }
  };
  const chords = [[261.63, 329.63, 392.0], [220.0, 261.63, 329.63], [174.61, 220.0, 261.63], [196.0, 246.94, 293.66]];
  const music = (i) => {
    const chord = chords[Math.floor(i / 8000) % 4];
    let sum = 0;
    for (const f of chord) {
      sum += 3000 * Math.sin((2 * Math.PI * f * i) / 16000) + 1000 * Math.sin((4 * Math.PI * f * i) / 16000);
    }
    return Math.floor(sum + 0.5);
  };
  const zeros = (count) => { for (let i = 0; i < count; i++) out.push(0); };

  zeros(8000);
  out.push(...pt);
  noise(16000, 6);                          // faint hiss
  noise(48000, 2);                          // loud noise
  out.push(...en);
  zeros(16000);
  for (let i = 0; i < 64000; i++) out.push(music(i));
  for (let i = 0; i < pt.length; i++) out.push(clip(music(i) + (pt[i] >> 1)));  // speech over music
  for (let i = 0; i < 32000; i++) {                                              // clicks every 250 ms
    const k = i % 4000;
    out.push(k < 100 ? Math.floor(20000 * Math.exp(-k / 20) + 0.5) * (k % 2 ? -1 : 1) : 0);
  }
  for (const s of en) out.push(s >> 3);     // quiet speech, -18 dB
  while (out.length % kStep !== 0 || out.length < 22 * 16000) out.push(0);
  return Int16Array.from(out);
}
