#!/usr/bin/python3
"""The generator's job for one component list, in numpy float64: the peer
that multitone's wall time is set against (bench/RESULTS.md).

Reads the list (a title line, then "frequency, amplitude, phase" lines in
Hz, linear units and degrees), moves every tone onto a bin of L samples at
the rate as the generator does (floor(f L / rate + 0.5) cycles), sums the
sines a sin(omega t + phi) over the L samples of the buffer, finds the peak
of the 8x FFT-interpolated waveform (exact for a sum of bins that repeats
every L samples), scales that peak to 1 dB below 24-bit full scale, rounds
half away from zero and writes the samples as the generator's binary file
holds them, 24-bit big-endian two's complement (without its header).

usage: numpy_peer.py LIST.dat OUT.raw [L] [rate_hz] [oversampling] [margin_db]
"""
import sys

import numpy as np

FULL_SCALE = 8388607.0  # 2^23 - 1


def read_list(path):
    tones = []
    with open(path, "r", encoding="latin-1") as f:
        next(f)  # title
        for line in f:
            fields = [v for v in line.replace(",", " ").split()]
            if len(fields) < 2:
                continue
            hz, amplitude = float(fields[0]), float(fields[1])
            phase = float(fields[2]) if len(fields) > 2 else 0.0
            tones.append((hz, amplitude, phase))
    return np.array(tones, dtype=np.float64).reshape(-1, 3)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    length = int(sys.argv[3]) if len(sys.argv) > 3 else 8192
    rate = float(sys.argv[4]) if len(sys.argv) > 4 else 48000.0
    oversampling = int(sys.argv[5]) if len(sys.argv) > 5 else 8
    margin_db = float(sys.argv[6]) if len(sys.argv) > 6 else 1.0

    tones = read_list(sys.argv[1])
    cycles = np.floor(tones[:, 0] * (length / rate) + 0.5)
    omega = cycles / length * (2.0 * np.pi)
    amplitude = tones[:, 1]
    phi = np.radians(tones[:, 2])

    t = np.arange(length, dtype=np.float64)
    x = np.zeros(length)
    term = np.empty(length)
    for w, a, p in zip(omega, amplitude, phi):
        np.multiply(t, w, out=term)
        term += p
        np.sin(term, out=term)
        term *= a
        x += term

    spectrum = np.fft.rfft(x)
    fine = np.fft.irfft(spectrum, n=oversampling * length) * oversampling
    peak = max(np.max(np.abs(fine)), np.max(np.abs(x)))

    scale = 10.0 ** (-margin_db / 20.0) / peak * FULL_SCALE if peak > 0 else 1.0
    v = x * scale
    counts = np.trunc(v + np.copysign(0.5, v)).astype(np.int32)
    packed = counts.astype(">i4").view(np.uint8).reshape(-1, 4)[:, 1:]
    with open(sys.argv[2], "wb") as out:
        out.write(packed.tobytes())
    print("%d tones, peak %.9g (8x), scale %.9g counts per unit" % (len(tones), peak, scale))
    return 0


if __name__ == "__main__":
    sys.exit(main())
