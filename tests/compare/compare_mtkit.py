#!/usr/bin/env python3
"""Runs two builds of mtkit on the same generated cases of every verb and
compares what a user sees: exit status, standard output, standard error and
every file each run leaves behind. JSON (on standard output or in a file)
is compared as values, so that the order of keys does not count.

    compare_mtkit.py BEFORE_DIR AFTER_DIR [--runs N] [--seed S] [--show K]
                     [--verbs tones,phases,...]

BEFORE_DIR and AFTER_DIR each hold a `multitone` and an `mtkit`. The inputs
of every case (component lists, waveform files, listings, recordings) are
made once with BEFORE's multitone and mtkit, then copied into a folder per
build. Prints one line per differing case and a summary by verb; exits 1
when any case differs.
"""
import argparse
import json
import math
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

VERBS = ["tones", "phases", "export", "info", "plot", "analyze"]


def number(rng, lo, hi):
    v = rng.uniform(lo, hi)
    return rng.choice(["%d" % v, "%.3f" % v, "%g" % v, repr(v)])


def component_list(rng, rate=48000, tones=None):
    db = rng.random() < 0.3
    lines = [rng.choice(["Tones", "A list in dB" if db else "Tones in volts", "", "T" * rng.randrange(1, 240)])]
    if db and "dB" not in lines[0]:
        lines[0] += " dB"
    for _ in range(tones if tones is not None else rng.randrange(1, 25)):
        f = number(rng, 10, rate * (0.55 if rng.random() < 0.05 else 0.45))
        # Now and then an amplitude of 0 ("%d" of a fraction), mostly not.
        a = number(rng, -40, -3) if db else ("%.4g" % rng.uniform(0.001, 0.3) if rng.random() < 0.9 else "0")
        lines.append("%s, %s, %s" % (f, a, number(rng, -360, 720)))
    if rng.random() < 0.05:
        lines.append("; a comment")
    return rng.choice(["\n", "\r\n"]).join(lines) + "\n"


def write_wav(path, samples, rate, channels=1, bits=24):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(bits // 8)
        w.setframerate(rate)
        full = (1 << (bits - 1)) - 1
        frames = bytearray()
        for v in samples:
            c = max(-full - 1, min(full, int(round(v * (full + 1)))))
            frames += struct.pack("<i", c)[: bits // 8]
        w.writeframes(bytes(frames))


def read_counts(path):
    """The samples of a binary waveform file as counts over 2^23."""
    data = open(path, "rb").read()
    n = struct.unpack_from("<H", data, 15)[0]
    start = 17 + n + max(0, 232 - n) + 7
    count = struct.unpack_from("<i", data, start - 7)[0]
    out = []
    for i in range(count):
        b = data[start + 3 * i: start + 3 * i + 3]
        if len(b) < 3:
            break
        c = (b[0] << 16) | (b[1] << 8) | b[2]
        if c & 0x800000:
            c -= 1 << 24
        out.append(c / 8388608.0)
    return out


def device(rng, period, periods, channels):
    """A simulated recording: whole periods through a gain, a delay, a little
    noise and a cubic, on each channel, with some silence before."""
    lead = rng.choice([0, 17, len(period) // 3])
    out = []
    per = []
    for c in range(channels):
        g = rng.uniform(0.3, 1.0)
        d = rng.randrange(0, len(period))
        k = rng.choice([0.0, 0.0, 0.05])
        noise = rng.choice([0.0, 1e-5, 1e-3])
        r = random.Random(rng.randrange(1 << 30))
        x = [0.0] * lead + [period[(i - d) % len(period)] for i in range(len(period) * periods)]
        per.append([g * v + k * v ** 3 + noise * r.gauss(0, 1) for v in x])
    for i in range(len(per[0])):
        for c in range(channels):
            out.append(per[c][i])
    return out


def make_inputs(rng, folder, before):
    """The files a case reads, made with the reference build."""
    mt, kit = os.path.join(before, "multitone"), os.path.join(before, "mtkit")
    length = rng.choice(["8192", "4096", "1024", "2000"])
    rate = rng.choice(["48000", "48000", "44100", "96000"])
    with open(os.path.join(folder, "list.dat"), "w") as f:
        f.write(component_list(rng, int(rate)))
    opts = ["/L", length, "/R", rate] + rng.choice([[], ["/M", "3"], ["/A", "-12"], ["/X"]])
    subprocess.run([mt] + opts + ["list", "tone"], cwd=folder, capture_output=True, timeout=120)
    subprocess.run([mt, "/C", "2"] + opts + ["list", "text"], cwd=folder, capture_output=True, timeout=120)
    wav = os.path.join(folder, "tone.wav")
    if os.path.exists(wav):
        period = read_counts(wav)
        if period:
            channels = rng.choice([1, 1, 2])
            x = device(rng, period, rng.choice([3, 4, 6]), channels)
            write_wav(os.path.join(folder, "rec.wav"), x, int(rate), channels, rng.choice([16, 24]))
        subprocess.run([kit, "export", "tone.wav", "tone-riff.wav", "--rate", rate, "--repeat", "3"], cwd=folder,
                       capture_output=True, timeout=120)
    return {"length": length, "rate": rate}


def tones_case(rng, info):
    recipe = rng.choice([
        ["--fractional-octave", rng.choice(["1", "3", "6"]), "--from", number(rng, 15, 100), "--to",
         number(rng, 2000, 22000)],
        ["--log-spaced", str(rng.randrange(1, 60)), "--from", number(rng, 10, 200), "--to", number(rng, 1000, 20000)],
        ["--linear", number(rng, 50, 2000), "--from", number(rng, 10, 500), "--to", number(rng, 1000, 20000)],
        ["--bins", rng.choice(["1-31", "1,3,5,7", "10-20,100", "4095", "0", "2-1", "1-5000"])],
        ["--from", "20"],
    ])
    extra = []
    for opt, values in [("--odd-bins", None), ("--avoid-products", ["2", "3", "5"]),
                        ("--on-collision", ["move", "drop", "error"]), ("--level", ["-20", "-3", "0"]),
                        ("--slope", ["-3", "0", "1.5"]), ("--total-rms", ["-10", "0"]),
                        ("--linear-amplitudes", None), ("--length", ["8192", "4096", "1000", "0"]),
                        ("--rate", ["48000", "44100", "96000", "x"]), ("--truncate", None), ("--json", None),
                        ("--title", ["A title", "dB title"])]:
        if rng.random() < 0.25:
            extra += [opt] if values is None else [opt, rng.choice(values)]
    return ["tones", "-o", "out.dat"] + recipe + extra


def phases_case(rng, info):
    method = rng.choice(["newman", "schroeder", "random", "optimise", "optimise"])
    args = ["phases", "list.dat", "-o", "out.dat", "--method", method, "--length", info["length"], "--rate",
            info["rate"]]
    if method == "optimise":
        args += ["--starts", rng.choice(["1", "4", "8"]), "--threads", rng.choice(["1", "2"])]
    if rng.random() < 0.5:
        args += ["--seed", str(rng.randrange(1, 100))]
    if rng.random() < 0.4:
        args.append("--json")
    if rng.random() < 0.2:
        args += ["--taps", rng.choice(["101", "401"]), "--oversampling", rng.choice(["4", "8"])]
    return args


def export_case(rng, info):
    src = rng.choice(["tone.wav", "text.waa", "tone.daf", "missing.wav"])
    out = rng.choice(["o.wav", "o.flac", "o.aiff", "o.w64", "o.caf", "o.mp3", "O.WAV"])
    args = ["export", src, out]
    if rng.random() < 0.5:
        args += ["--format", rng.choice(["pcm24", "float32", "pcm16"])]
    if rng.random() < 0.2:
        args.append("--dither")
    if rng.random() < 0.3:
        args += rng.choice([["--repeat", rng.choice(["2", "5"])], ["--seconds", rng.choice(["0.5", "1"])]])
    if rng.random() < 0.2:
        args.append("--loop")
    if rng.random() < 0.5:
        args += ["--rate", rng.choice([info["rate"], "48000", "44100"])]
    return args


def info_case(rng, info):
    src = rng.choice(["tone.wav", "tone.wav", "text.waa", "list.dat", "tone.daf"])
    args = ["info", src]
    if rng.random() < 0.5:
        args += ["--listing", rng.choice(["tone.daf", "text.daf", "list.dat"])]
    if rng.random() < 0.5:
        args.append("--json")
    if rng.random() < 0.4:
        args += ["--rate", rng.choice([info["rate"], "44100", "96000"])]
    if rng.random() < 0.2:
        args += ["--tolerance-db", rng.choice(["0.001", "1"])]
    return args


def plot_case(rng, info):
    args = ["plot", rng.choice(["tone.wav", "text.waa"]), rng.choice(["p.svg", "p.png"])]
    if rng.random() < 0.4:
        args += ["--listing", "tone.daf"]
    if rng.random() < 0.4:
        args += ["--rate", rng.choice([info["rate"], "96000"])]
    return args


def analyze_case(rng, info):
    args = ["analyze", "rec.wav", "--listing", "tone.daf"]
    how = rng.random()
    if how < 0.6:
        args += ["--stimulus", rng.choice(["tone.wav", "tone-riff.wav", "text.waa"])]
    elif how < 0.9:
        args += ["--length", info["length"], "--rate", info["rate"]]
    if rng.random() < 0.4:
        args.append("--all-channels")
    if rng.random() < 0.3:
        args += ["--order", rng.choice(["2", "3", "7"])]
    if rng.random() < 0.3:
        args.append("--products")
    if rng.random() < 0.3:
        args += ["--settle", rng.choice(["0", "0.05"])]
    if rng.random() < 0.5:
        args += ["-o", rng.choice(["r.json", "r.csv"])]
    if rng.random() < 0.2:
        args += ["--plot", "r.svg"]
    if "--stimulus" in args and rng.random() < 0.3:
        args += ["--rate", info["rate"]]
    return args


MAKERS = {"tones": tones_case, "phases": phases_case, "export": export_case, "info": info_case, "plot": plot_case,
          "analyze": analyze_case}


# What differs from run to run by nature: the time a design took.
TIMES = re.compile(rb"in [0-9.]+ s\b")


def without_times(value):
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items() if k != "elapsed_s"}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def as_json(data):
    try:
        return without_times(json.loads(data))
    except (ValueError, UnicodeDecodeError):
        return None


def same(a, b):
    """Bytes equal but for times, or both JSON with equal values."""
    if TIMES.sub(b"in T s", a) == TIMES.sub(b"in T s", b):
        return True
    ja, jb = as_json(a), as_json(b)
    return ja is not None and ja == jb


def run(binary, cwd, args):
    p = subprocess.run([binary] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    files = {}
    for name in sorted(os.listdir(cwd)):
        with open(os.path.join(cwd, name), "rb") as f:
            files[name] = f.read()
    return p.returncode, p.stdout, p.stderr, files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--runs", type=int, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--show", type=int, default=20)
    ap.add_argument("--verbs", default=",".join(VERBS))
    ap.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    a = ap.parse_args()
    before, after = os.path.abspath(a.before), os.path.abspath(a.after)
    verbs = a.verbs.split(",")
    work = tempfile.mkdtemp(prefix="compare-mtkit-")
    rng = random.Random(a.seed)
    cases = [(i, verbs[i % len(verbs)], rng.randrange(1 << 30)) for i in range(a.runs)]

    def one(item):
        i, verb, seed = item
        r = random.Random(seed)
        base = os.path.join(work, str(i))
        os.makedirs(base + "-a")
        info = make_inputs(r, base + "-a", before)
        args = MAKERS[verb](r, info)
        shutil.copytree(base + "-a", base + "-b")
        ra = run(os.path.join(before, "mtkit"), base + "-a", args)
        rb = run(os.path.join(after, "mtkit"), base + "-b", args)
        shutil.rmtree(base + "-a")
        shutil.rmtree(base + "-b")
        what = []
        if ra[0] != rb[0]:
            what.append("status %d/%d" % (ra[0], rb[0]))
        if not same(ra[1], rb[1]):
            what.append("stdout")
        if not same(ra[2], rb[2]):
            what.append("stderr")
        if ra[3].keys() != rb[3].keys():
            what.append("files %s/%s" % (sorted(set(ra[3]) - set(rb[3])), sorted(set(rb[3]) - set(ra[3]))))
        else:
            what += ["bytes of " + n for n in ra[3] if not same(ra[3][n], rb[3][n])]
        return i, verb, args, ra[0], what, (ra, rb)

    by_verb = {v: [0, 0] for v in verbs}
    statuses = {}
    differing = []
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for i, verb, args, status, what, runs in pool.map(one, cases):
            by_verb[verb][0] += 1
            statuses[status] = statuses.get(status, 0) + 1
            if what:
                by_verb[verb][1] += 1
                differing.append((i, args, what, runs))
    shutil.rmtree(work, ignore_errors=True)
    for i, args, what, (ra, rb) in differing[: a.show]:
        print("case %d: %s; mtkit %s" % (i, ", ".join(what), " ".join(args)))
        if "stderr" in what:
            print("  before: %r\n  after:  %r" % (ra[2][:300], rb[2][:300]))
    print("%d runs, %d differ; by verb: %s; exit statuses: %s" % (
        a.runs, len(differing), ", ".join("%s %d/%d" % (v, d, n) for v, (n, d) in by_verb.items()),
        ", ".join("%d×%d" % (n, s) for s, n in sorted(statuses.items()))))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
