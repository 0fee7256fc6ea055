// Speech probabilities of Silero VAD v6 (the pinned npm package's weights/silero_vad.onnx) for the parity
// signal, from onnxruntime-web on its WebAssembly backend: one line per 512-sample step, with the state and
// the 64 samples of context carried from step to step as the model's own wrapper does.
//
//   scripts/vad-reference/run > tests/pipeline/speech/data/vad_parity_reference.txt
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as ort from 'onnxruntime-web';
import { kStep, makeSignal } from './signal.mjs';

const [tarball] = process.argv.slice(2);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const model = execFileSync('tar', ['-xzOf', tarball, 'package/weights/silero_vad.onnx'], { maxBuffer: 1 << 26 });

ort.env.wasm.numThreads = 1;
ort.env.logLevel = 'error';
const session = await ort.InferenceSession.create(model, { executionProviders: ['wasm'] });
const signal = makeSignal(path.join(root, 'tests/pipeline/speech/data'));
const sr = new ort.Tensor('int64', BigInt64Array.from([16000n]));
let state = new Float32Array(2 * 128);
const input = new Float32Array(64 + kStep);
const lines = [`# ${signal.length / kStep} steps of ${kStep} samples at 16 kHz; onnxruntime-web ${ort.env.versions.web} (wasm)`];
for (let at = 0; at < signal.length; at += kStep) {
  input.copyWithin(0, kStep);  // the last 64 samples become the context
  for (let i = 0; i < kStep; i++) input[64 + i] = signal[at + i] / 32768;
  const result = await session.run({
    input: new ort.Tensor('float32', input, [1, input.length]),
    state: new ort.Tensor('float32', state, [2, 1, 128]),
    sr,
  });
  state = Float32Array.from(result.stateN.data);
  lines.push(result.output.data[0].toFixed(7));
}
process.stdout.write(lines.join('\n') + '\n');
