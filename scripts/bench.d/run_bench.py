#!/usr/bin/env python3
"""Whole-program benchmark of the offline renderer against its peers, all in one run.

Usage: run_bench.py BUILD_DIR TOOLS_DIR WORK_DIR [REPEATS]

Times are CPU seconds (user + system) of each child process, the best of REPEATS runs; figures are
seconds of audio per second of CPU ("x real time"). Compare only figures of one run.
"""
import os
import resource
import subprocess
import sys

NAMES = ["FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"]
BLOCKS = [32, 64, 128]
FFMPEG_EQ = ("volume=-6dB,"
             "equalizer=f=31:t=q:w=0.7:g=-2,equalizer=f=63:t=q:w=0.7:g=3,equalizer=f=125:t=q:w=1:g=-3.2,"
             "equalizer=f=250:t=q:w=1.4:g=2,equalizer=f=500:t=q:w=2:g=-1.5,equalizer=f=1000:t=q:w=1:g=1,"
             "equalizer=f=2000:t=q:w=3:g=-4,equalizer=f=4000:t=q:w=2:g=3,"
             "lowshelf=f=105:t=q:w=0.7:g=4,highshelf=f=10000:t=q:w=0.7:g=-3,"
             "alimiter=limit=0.891:attack=0.1:release=80:level=disabled")


def cpu_of(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        sys.stderr.write("bench: %s failed (%d):\n%s%s" % (cmd[0], done.returncode, done.stdout, done.stderr))
        sys.exit(1)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, done.stdout


def best(cmd, repeats):
    runs = [cpu_of(cmd) for _ in range(repeats)]
    return min(r[0] for r in runs), runs[-1][1]


def in_loop_figure(text):
    # "... (123x real time)" printed by both in-memory harnesses
    return float(text.rsplit("(", 1)[1].split("x")[0])


def ffmpeg_cmd(inp, hrir, out, chain, lfe_db=None):
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1",
           "-filter_threads", "1", "-filter_complex_threads", "1", "-i", inp]
    for n in NAMES:
        cmd += ["-i", os.path.join(hrir, n + ".wav")]
    hp = "headphone=map=FL|FR|FC|LFE|BL|BR|SL|SR:hrir=stereo:type=freq"
    if lfe_db is not None:
        hp += ":lfe=%g" % lfe_db
    graph = "".join("[%d:a]" % i for i in range(9)) + hp + ("," + chain if chain else "") + "[o]"
    return cmd + ["-filter_complex", graph, "-map", "[o]", "-c:a", "pcm_f32le", out]


def main(argv):
    build, tools, work = argv[1], argv[2], argv[3]
    repeats = int(argv[4]) if len(argv) > 4 else 3
    relay = os.path.join(build, "relay", "ovx_relay")
    ours_mem = os.path.join(build, "relay", "relay_binaural_throughput_bench")
    zita = os.path.join(tools, "zita_convolve")
    compare = os.path.join(tools, "compare_outputs")
    inp = os.path.join(work, "in71.wav")
    hrir = os.path.join(work, "hrir")
    hrir_lfe1 = os.path.join(work, "hrir-lfe1")
    eq = os.path.join(work, "eq10.txt")
    out = os.path.join(work, "out.wav")
    seconds = 60.0

    print("Input: 60 s, 48 kHz, 7.1 float WAV of white noise, peaks at -20 dBFS; HRIR: 512 taps per ear")
    print("and speaker; CPU time of one process (user + system), best of %d runs.\n" % repeats)

    print("Whole chain, WAV in -> WAV out (10-band EQ, gain, limiter):")
    rows = []
    for b in BLOCKS:
        cpu, _ = best([relay, "--offline", inp, out, "--hrir", hrir, "--eq", eq, "--block", str(b)], repeats)
        rows.append((b, seconds / cpu))
        print("  ovx_relay --offline, block %4d: %7.1fx real time" % (b, seconds / cpu))
    cpu, _ = best(ffmpeg_cmd(inp, hrir, out, FFMPEG_EQ), repeats)
    ff_chain = seconds / cpu
    print("  ffmpeg headphone + volume + 10 biquads + alimiter (1024-frame blocks): %7.1fx real time" % ff_chain)
    cpu, _ = best(ffmpeg_cmd(inp, hrir, out, None), repeats)
    print("  ffmpeg headphone alone: %7.1fx real time" % (seconds / cpu))
    print("  ovx_relay at block 128 / ffmpeg chain: %.2f" % (rows[-1][1] / ff_chain))

    print("\nConvolution only, in memory (8 speakers x 2 ears, same loop shape in both harnesses):")
    for b in BLOCKS:
        ours = max(in_loop_figure(cpu_of([ours_mem, inp, hrir, str(b)])[1]) for _ in range(repeats))
        peer = max(in_loop_figure(cpu_of([zita, inp, hrir, str(b)])[1]) for _ in range(repeats))
        note = " (zita's smallest partition is 64)" if b < 64 else ""
        print("  block %4d: ours %7.1fx, zita-convolver %7.1fx, ratio %.2f%s" % (b, ours, peer, ours / peer, note))

    print("\nEqual output (no EQ, gain 0, LFE passed straight to both ears at -6.02 dB in both):")
    ours_plain = os.path.join(work, "ours_plain.wav")
    ff_plain = os.path.join(work, "ffmpeg_plain.wav")
    cpu_of([relay, "--offline", inp, ours_plain, "--hrir", hrir_lfe1, "--block", "128"])
    cpu_of(ffmpeg_cmd(inp, hrir_lfe1, ff_plain, None, lfe_db=-6.0206))
    print("  ours vs ffmpeg, least-squares gain match: " + cpu_of([compare, "peer", ours_plain, ff_plain])[1].strip())
    print("  ours: " + cpu_of([compare, "direct", ours_plain, inp, hrir_lfe1, "10"])[1].strip())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
