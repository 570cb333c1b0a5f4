#!/usr/bin/env python3
"""Converts the measured KEMAR head data of Debian's libopenal-data package (a "MinPHR02" file)
into an HRIR set folder: FL.wav .. SR.wav, two channels (left ear, right ear), 32-bit float.

Usage: kemar_hrir.py MHR_FILE OUT_DIR

Each ear's response is its propagation delay in whole samples of silence followed by the
minimum-phase coefficients of the data. Only the horizontal plane is used. The data set is mono
(one ear measured): the left ear at azimuth a uses the response stored for a, the right ear the
one stored for 360 - a. Azimuths run clockwise from the front, so -30 degrees is azimuth 330.
"""
import os
import struct
import sys

# Speaker slot -> azimuth in degrees, negative to the left. LFE takes the front-centre pair.
SPEAKERS = [("FL", -30), ("FR", 30), ("FC", 0), ("LFE", 0), ("BL", -135), ("BR", 135),
            ("SL", -90), ("SR", 90)]


class FormatError(Exception):
    pass


def parse_mhr(data):
    """Returns (rate, hrir length, list of elevations, each a list of (coefficients, delay))."""
    if len(data) < 16 or data[:8] != b"MinPHR02":
        raise FormatError("not a MinPHR02 file")
    rate, sample_type, channel_type, length, fields = struct.unpack_from("<IBBBB", data, 8)
    if sample_type not in (0, 1):
        raise FormatError("unknown sample type %d" % sample_type)
    if channel_type != 0:
        raise FormatError("only mono (mirrored) data sets are supported, got channel type %d"
                          % channel_type)
    if not 8 <= length <= 128 or length % 8:
        raise FormatError("bad HRIR length %d" % length)
    if fields != 1:
        raise FormatError("only single-field data sets are supported, got %d fields" % fields)
    pos = 16
    if len(data) < pos + 3:
        raise FormatError("truncated field header")
    _distance_mm, elevations = struct.unpack_from("<HB", data, pos)
    pos += 3
    if not 5 <= elevations <= 128 or len(data) < pos + elevations:
        raise FormatError("bad elevation count %d" % elevations)
    azimuth_counts = list(data[pos:pos + elevations])
    pos += elevations
    count = sum(azimuth_counts)
    size = 3 if sample_type == 1 else 2
    coeff_bytes = count * length * size
    if len(data) != pos + coeff_bytes + count:
        raise FormatError("file size %d does not match its header" % len(data))
    scale = 1.0 / (1 << (8 * size - 1))
    responses = []
    for h in range(count):
        base = pos + h * length * size
        coeffs = []
        for j in range(length):
            raw = data[base + j * size: base + (j + 1) * size]
            coeffs.append(int.from_bytes(raw, "little", signed=True) * scale)
        responses.append(coeffs)
    delays = list(data[pos + coeff_bytes: pos + coeff_bytes + count])
    if any(d > 63 for d in delays):
        raise FormatError("propagation delay out of range")
    out, first = [], 0
    for n in azimuth_counts:
        out.append([(responses[first + k], delays[first + k]) for k in range(n)])
        first += n
    return rate, length, out


def horizontal_pair(elevations, azimuth):
    """(left, right) responses with their delays for a speaker azimuth in degrees."""
    plane = elevations[len(elevations) // 2]  # elevations run -90..+90: the middle one is 0
    n = len(plane)
    step = 360.0 / n

    def at(a):
        a %= 360
        k = a / step
        if abs(k - round(k)) > 1e-9:
            raise FormatError("azimuth %g is not on the data's %d-step grid" % (a, n))
        coeffs, delay = plane[int(round(k)) % n]
        return [0.0] * delay + coeffs

    a = azimuth % 360
    return at(a), at(360 - a)


def write_float_wav(path, rate, left, right):
    frames = max(len(left), len(right))
    left = left + [0.0] * (frames - len(left))
    right = right + [0.0] * (frames - len(right))
    samples = b"".join(struct.pack("<ff", l, r) for l, r in zip(left, right))
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 3, 2, rate, rate * 8, 8, 32)
    header += b"data" + struct.pack("<I", len(samples))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + samples)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: kemar_hrir.py MHR_FILE OUT_DIR\n")
        return 2
    src, out_dir = argv[1], argv[2]
    try:
        with open(src, "rb") as f:
            data = f.read()
    except OSError as e:
        sys.stderr.write("kemar_hrir: cannot read %s: %s\n" % (src, e.strerror))
        return 1
    try:
        rate, _length, elevations = parse_mhr(data)
        os.makedirs(out_dir, exist_ok=True)
        for name, azimuth in SPEAKERS:
            left, right = horizontal_pair(elevations, azimuth)
            write_float_wav(os.path.join(out_dir, name + ".wav"), rate, left, right)
    except FormatError as e:
        sys.stderr.write("kemar_hrir: %s: %s\n" % (src, e))
        return 1
    except OSError as e:
        sys.stderr.write("kemar_hrir: cannot write %s: %s\n" % (out_dir, e.strerror))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
