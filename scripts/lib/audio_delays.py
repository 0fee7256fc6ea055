#!/usr/bin/env python3
"""Delays between sound events in two recordings made at the same time.

    audio_delays.py REFERENCE.wav OUTPUT.wav [--gap-ms N] [--threshold X]

An event starts where the level (RMS over 5 ms) first rises above the threshold after at least N ms below
it. Each event of the reference is matched with the first unmatched event of the output that starts after it,
within the maximum delay; the delays are printed in milliseconds, one per line ("-" when an event
was not found in the output).
"""
import argparse
import array
import math
import sys
import wave


def read_mono(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            sys.exit(f"{path}: only 16-bit recordings are read")
        channels, rate = w.getnchannels(), w.getframerate()
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    mono = [samples[i] / 32768.0 for i in range(0, len(samples), channels)]
    return mono, rate


def onsets(samples, rate, threshold, gap_ms):
    block = max(1, rate // 200)  # 5 ms
    gap_blocks = max(1, int(gap_ms * rate / 1000) // block)
    quiet = gap_blocks
    found = []
    for start in range(0, len(samples) - block + 1, block):
        chunk = samples[start:start + block]
        rms = math.sqrt(sum(v * v for v in chunk) / block)
        if rms > threshold:
            if quiet >= gap_blocks:
                found.append(start / rate)
            quiet = 0
        else:
            quiet += 1
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("output")
    parser.add_argument("--gap-ms", type=float, default=300.0)
    parser.add_argument("--threshold", type=float, default=0.02)
    parser.add_argument("--max-delay-ms", type=float, default=3000.0)
    args = parser.parse_args()
    ref, ref_rate = read_mono(args.reference)
    out, out_rate = read_mono(args.output)
    ref_events = onsets(ref, ref_rate, args.threshold, args.gap_ms)
    out_events = onsets(out, out_rate, args.threshold, args.gap_ms)
    used = 0
    for t in ref_events:
        while used < len(out_events) and out_events[used] < t:
            used += 1
        if used < len(out_events) and out_events[used] - t <= args.max_delay_ms / 1000:
            print(f"{(out_events[used] - t) * 1000:.1f}")
            used += 1
        else:
            print("-")


if __name__ == "__main__":
    main()
