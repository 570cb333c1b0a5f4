#!/usr/bin/env python3
"""Writes the benchmark's HRIR sets and EQ file (standard library only).

Usage: make_material.py OUT_DIR TAPS

OUT_DIR/hrir/      FL.wav .. SR.wav: per speaker a stereo 32-bit float response of TAPS samples,
                   exponentially decaying noise after a random onset of 0..30 samples.
OUT_DIR/hrir-lfe1/ the same with LFE.wav a unit impulse in both ears (the LFE passes straight
                   to the ears, as FFmpeg's headphone filter treats it).
OUT_DIR/eq10.txt   a ParametricEQ text with a preamp and 10 bands.
"""
import math
import os
import random
import struct
import sys

NAMES = ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"]

EQ10 = """Preamp: -6 dB
Filter 1: ON PK Fc 31 Hz Gain -2 dB Q 0.7
Filter 2: ON PK Fc 63 Hz Gain 3 dB Q 0.7
Filter 3: ON PK Fc 125 Hz Gain -3.2 dB Q 1
Filter 4: ON PK Fc 250 Hz Gain 2 dB Q 1.4
Filter 5: ON PK Fc 500 Hz Gain -1.5 dB Q 2
Filter 6: ON PK Fc 1000 Hz Gain 1 dB Q 1
Filter 7: ON PK Fc 2000 Hz Gain -4 dB Q 3
Filter 8: ON PK Fc 4000 Hz Gain 3 dB Q 2
Filter 9: ON LSC Fc 105 Hz Gain 4 dB Q 0.7
Filter 10: ON HSC Fc 10000 Hz Gain -3 dB Q 0.7
"""


def write_wav(path, left, right, rate=48000):
    data = b"".join(struct.pack("<ff", l, r) for l, r in zip(left, right))
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVE"
    head += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32)
    head += b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(head + data)


def response(rng, taps):
    onset = rng.randint(0, 30)
    h = [0.0] * taps
    for i in range(onset, taps):
        h[i] = rng.gauss(0.0, 1.0) * math.exp(-(i - onset) / (taps / 6.0))
    norm = math.sqrt(sum(v * v for v in h)) or 1.0
    return [v / norm for v in h]


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: make_material.py OUT_DIR TAPS\n")
        return 2
    out, taps = argv[1], int(argv[2])
    rng = random.Random(512)
    pairs = {n: (response(rng, taps), response(rng, taps)) for n in NAMES}
    for folder, lfe_impulse in (("hrir", False), ("hrir-lfe1", True)):
        d = os.path.join(out, folder)
        os.makedirs(d, exist_ok=True)
        for n in NAMES:
            left, right = pairs[n]
            if n == "LFE" and lfe_impulse:
                left = [1.0] + [0.0] * (taps - 1)
                right = list(left)
            write_wav(os.path.join(d, n + ".wav"), left, right)
    with open(os.path.join(out, "eq10.txt"), "w") as f:
        f.write(EQ10)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
