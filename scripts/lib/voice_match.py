#!/usr/bin/env python3
"""How a voice came through: its delay and how well its shape survived.

    voice_match.py SPOKEN.wav HEARD.wav [--max-delay-ms N]

Both recordings are made at the same time. Each is reduced to its level envelope (RMS over 10 ms,
in dB above a floor so that pauses weigh as much as syllables); the delay is the shift of HEARD that
best matches SPOKEN, and the correlation is the Pearson coefficient of the two envelopes at that
shift, over the span where SPOKEN has voice. Stretched or broken speech lowers the correlation even
when the delay is right. Prints "<delay ms> <correlation>", or "- -" when nothing was heard.
"""
import argparse
import math

from audio_delays import read_mono

FRAME_MS = 10
FLOOR_DB = -60.0


def envelope(path):
    samples, rate = read_mono(path)
    step = rate * FRAME_MS // 1000
    out = []
    for start in range(0, len(samples) - step + 1, step):
        chunk = samples[start:start + step]
        power = sum(s * s for s in chunk) / len(chunk)
        out.append(max(FLOOR_DB, 10.0 * math.log10(power)) if power > 0 else FLOOR_DB)
    return out


def pearson(a, b):
    n = len(a)
    if n < 2:
        return 0.0
    ma, mb = sum(a) / n, sum(b) / n
    sa = math.sqrt(sum((x - ma) ** 2 for x in a))
    sb = math.sqrt(sum((y - mb) ** 2 for y in b))
    if sa == 0 or sb == 0:
        return 0.0
    return sum((x - ma) * (y - mb) for x, y in zip(a, b)) / (sa * sb)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("spoken")
    parser.add_argument("heard")
    parser.add_argument("--max-delay-ms", type=int, default=3000)
    args = parser.parse_args()
    spoken, heard = envelope(args.spoken), envelope(args.heard)
    voiced = [i for i, v in enumerate(spoken) if v > FLOOR_DB + 20]
    if not voiced or max(heard, default=FLOOR_DB) <= FLOOR_DB + 20:
        print("- -")
        return
    first, last = voiced[0], voiced[-1] + 1
    best = (-2.0, 0)
    for lag in range(0, args.max_delay_ms // FRAME_MS + 1):
        if last + lag > len(heard):
            break
        r = pearson(spoken[first:last], heard[first + lag:last + lag])
        if r > best[0]:
            best = (r, lag)
    if best[0] < -1.0:
        print("- -")
        return
    print(f"{best[1] * FRAME_MS} {best[0]:.2f}")


if __name__ == "__main__":
    main()
