#!/usr/bin/env python3
"""Runs two builds of multitone on the same generated cases and compares
everything a user sees: exit status, standard output, standard error and
the bytes of every file each run leaves behind.

    compare_runs.py BEFORE AFTER [--runs N] [--seed S] [--show K]

The cases are drawn from a seeded generator: component lists (titles with
and without "dB" and line ends, long titles, CR LF and LF, Ctrl-Z, two- and
three-number lines, comments, over-long lines, tones at and above half the
rate, lists of hundreds to thousands of tones), every option with good, bad, attached and detached values, one to
four file arguments, and /C 3 on text waveform files (written by BEFORE
with /C 2, some of them damaged). Prints one line per differing case and
a summary; exits 1 when any case differs.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

OPTION_VALUES = {
    "L": ["8192", "4096", "100", "1", "0", "8193", "x", "", "-5", "512", "99999999999"],
    "S": ["8192", "4096", "200", "1", "0", "9000", "x", "", "300"],
    "R": ["48000", "44100", "44100.5", "1000", "8000", "96000", "0", "-1", "nan", "x", "", "192000", "0.25"],
    "O": ["8", "2", "3", "16", "1", "x", "", "4"],
    "F": ["401", "400", "5", "13", "3", "x", "", "101", "4001"],
    "M": ["1", "0", "3.5", "-1", "x", "", "0.0"],
    "A": ["-20", "0", "-6", "1", "x", "", "-100", "-0.0"],
    "C": ["1", "2", "3", "0", "4", "x", "", "65537"],
}
FLAGS = ["T", "W", "P", "X", "H", "?", "Q"]
# Values every option accepts, for the runs that are meant to complete.
GOOD_VALUES = {
    "L": ["8192", "4096", "1000", "512", "999", "64"],
    "S": ["8192", "4096", "2047"],
    "R": ["48000", "44100", "44100.5", "96000", "8000", "192000"],
    "O": ["8", "2", "3", "16", "4"],
    "F": ["401", "400", "5", "13", "101", "31"],
    "M": ["1", "0", "3.5", "0.0", "12"],
    "A": ["-20", "-6", "-100", "-0.5"],
    "C": ["1", "2"],
}


def random_number(rng, lo, hi):
    v = rng.uniform(lo, hi)
    style = rng.randrange(5)
    if style == 0:
        return str(int(v))
    if style == 1:
        return "%.3f" % v
    if style == 2:
        return "%e" % v
    if style == 3:
        return "%g" % v
    return repr(v)


def component_list(rng):
    eol = rng.choice(["\n", "\r\n", "\r\n", "\n"])
    db = rng.random() < 0.3
    title = rng.choice(["Tones", "Levels in dB", "levels in DB", "x" * rng.randrange(200, 300), "",
                        "1000, 0.5, 90", "Title dB here", "T"])
    if db and "dB" not in title:
        title += " dB"
    lines = [title]
    rate = 48000
    for _ in range(rng.randrange(0, 40)):
        kind = rng.random()
        if kind < 0.7:
            f = random_number(rng, 0, rate * 0.55 if rng.random() < 0.1 else rate * 0.45)
            a = random_number(rng, -40, 0) if db else random_number(rng, 0, 1.5)
            p = random_number(rng, -360, 720)
            sep = rng.choice([", ", ",", ",   ", ", "])
            if rng.random() < 0.15:
                lines.append(f + sep + a)
            else:
                lines.append(f + sep + a + sep + p + rng.choice(["", " deg", "  ; note"]))
        elif kind < 0.8:
            lines.append(rng.choice(["; comment", "", "1000 , 0.5, 90", "1000 0.5 90", "1000", "abc"]))
        elif kind < 0.83:
            lines.append("9" * rng.choice([400, 509, 510, 511, 600]))
        else:
            lines.append("%d, %s, %s" % (rng.randrange(1, 24000), random_number(rng, 0, 1),
                                         random_number(rng, 0, 360)))
    text = eol.join(lines)
    if rng.random() < 0.85:
        text += eol
    if rng.random() < 0.05:
        text += "\x1a" + "ignored, 1, 2" + eol
    return text


def cancelling_list(rng):
    """Tones that cancel: each twice, the second time half a turn later, so
    the waveform is rounding noise alone (and the level setting scales the
    noise up to full scale)."""
    lines = ["Cancelling tones"]
    for _ in range(rng.randrange(1, 6)):
        f = random_number(rng, 10, 20000)
        a = random_number(rng, 0.01, 1)
        p = rng.choice([0, 30, 90, 45.5])
        lines += ["%s, %s, %s" % (f, a, p), "%s, %s, %s" % (f, a, p + 180)]
    return "\r\n".join(lines) + "\r\n"


def long_list(rng):
    """Hundreds to thousands of tones: the synthesis's passes of several
    tones, its chunks and threads, and the listing's and the console's
    numbers by the thousand."""
    db = rng.random() < 0.3
    lines = ["Long list dB" if db else "Long list"]
    for _ in range(rng.randrange(100, 4500)):
        f = random_number(rng, 1, 23900)
        a = random_number(rng, -60, 0) if db else random_number(rng, 0, 0.05)
        lines.append("%s, %s, %s" % (f, a, random_number(rng, -720, 720)))
    return "\r\n".join(lines) + "\r\n"


def options(rng):
    args = []
    good = rng.random() < 0.5
    for _ in range(rng.randrange(0, 5)):
        if rng.random() < 0.75:
            table = GOOD_VALUES if good else OPTION_VALUES
            letter = rng.choice(list(table))
            value = rng.choice(table[letter])
            letter = letter if rng.random() < 0.7 else letter.lower()
            if value == "" or rng.random() < 0.5:
                args.append("/" + letter + value)
            else:
                args += ["/" + letter, value]
        else:
            flag = rng.choice(FLAGS)
            if flag in "H?Q" and (good or rng.random() < 0.7):
                continue
            args.append("/" + (flag if rng.random() < 0.7 else flag.lower()))
    return args


def make_case(rng, index):
    """A case: files to create, the argument list."""
    files = {}
    kind = rng.random()
    if kind < 0.12:
        # A text waveform file for /C 3, written by the reference build later.
        files["src.dat"] = component_list(rng)
        return {"files": files, "waa_from": "src.dat", "args": ["/C", "3"] + options_safe(rng) + ["wave"],
                "damage": rng.random() < 0.5}
    which = rng.random()
    files["tone.dat"] = (component_list(rng) if which < 0.88 else cancelling_list(rng) if which < 0.93
                         else long_list(rng))
    opts = options(rng)
    names = rng.choice([["tone"], ["tone"], ["tone", "out"], ["tone", "out", "list"], [], ["tone", "a", "b", "c"],
                        ["tone.dat"], ["tone", "out.bin"], ["missing"]])
    args = opts[:]
    for n in names:
        args.insert(rng.randrange(len(args) + 1), n) if rng.random() < 0.2 else args.append(n)
    return {"files": files, "args": args}


def options_safe(rng):
    return [a for a in options(rng) if a.upper() not in ("/H", "/?", "/Q") and not a.upper().startswith("/C")]


def run(binary, cwd, args):
    p = subprocess.run([binary] + args, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    outputs = {}
    for name in sorted(os.listdir(cwd)):
        with open(os.path.join(cwd, name), "rb") as f:
            outputs[name] = f.read()
    return p.returncode, p.stdout, p.stderr, outputs


def prepare(case, folder, before, rng_seed):
    os.makedirs(folder)
    for name, text in case["files"].items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(text.encode("latin-1"))
    if "waa_from" in case:
        subprocess.run([before, "/C", "2", "src", "wave"], cwd=folder, capture_output=True, timeout=120)
        path = os.path.join(folder, "wave.waa")
        if case["damage"] and os.path.exists(path):
            rng = random.Random(rng_seed)
            data = bytearray(open(path, "rb").read())
            for _ in range(rng.randrange(1, 4)):
                if not data:
                    break
                what = rng.randrange(4)
                i = rng.randrange(len(data))
                if what == 0:
                    del data[i:]
                elif what == 1:
                    data[i] = rng.choice(b"gz-,\x1a \n0")
                elif what == 2:
                    data[i:i] = rng.choice([b"-5\r\n", b"xyz", b"\r\n\r\n", b"99999999999"])
                else:
                    # Rewrite one of the header numbers.
                    lines = bytes(data).split(b"\r\n")
                    if len(lines) > 4:
                        lines[rng.randrange(1, 4)] = rng.choice([b"-1", b"0", b"3", b"abc", b"2147483647", b"-3"])
                    data = bytearray(b"\r\n".join(lines))
            open(path, "wb").write(bytes(data))
        for extra in ("src.daf",):
            p = os.path.join(folder, extra)
            if os.path.exists(p):
                os.remove(p)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("before")
    ap.add_argument("after")
    ap.add_argument("--runs", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--show", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    a = ap.parse_args()
    before = os.path.abspath(a.before)
    after = os.path.abspath(a.after)
    work = tempfile.mkdtemp(prefix="compare-runs-")
    rng = random.Random(a.seed)
    cases = [(i, make_case(rng, i), rng.randrange(1 << 30)) for i in range(a.runs)]

    def one(item):
        i, case, seed = item
        base = os.path.join(work, str(i))
        prepare(case, base + "-a", before, seed)
        shutil.copytree(base + "-a", base + "-b")
        ra = run(before, base + "-a", case["args"])
        rb = run(after, base + "-b", case["args"])
        shutil.rmtree(base + "-a")
        shutil.rmtree(base + "-b")
        what = []
        if ra[0] != rb[0]:
            what.append("status %d/%d" % (ra[0], rb[0]))
        if ra[1] != rb[1]:
            what.append("stdout")
        if ra[2] != rb[2]:
            what.append("stderr")
        if ra[3].keys() != rb[3].keys():
            what.append("files %s/%s" % (sorted(ra[3]), sorted(rb[3])))
        else:
            what += ["bytes of " + n for n in ra[3] if ra[3][n] != rb[3][n]]
        return i, case, ra[0], what

    statuses = {}
    differing = []
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for i, case, status, what in pool.map(one, cases):
            statuses[status] = statuses.get(status, 0) + 1
            if what:
                differing.append((i, case, what))
    shutil.rmtree(work, ignore_errors=True)
    for i, case, what in differing[: a.show]:
        print("case %d: %s; args %s" % (i, ", ".join(what), case["args"]))
    titles = {}
    for i, case, what in differing:
        first = next(iter(case["files"].values()), "").split("\n")[0].strip()[:40]
        titles[first] = titles.get(first, 0) + 1
    if differing:
        print("differing cases by the title of their list: %s" %
              ", ".join("%r×%d" % (t, n) for t, n in sorted(titles.items())))
    print("%d runs, %d differ; exit statuses: %s" % (a.runs, len(differing),
          ", ".join("%d×%d" % (n, s) for s, n in sorted(statuses.items()))))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
