#!/usr/bin/env python3
"""Writes a 60 s stereo 24-bit WAV at 48 kHz recorded from a stimulus that
multitone wrote, for the benchmark of mtkit analyze.

usage: analyze_inputs.py STIMULUS.wav OUT.wav PPM [SILENCE]

STIMULUS.wav is the generator's binary waveform file (one period). Each
channel is its own device: left 0.7 times the stimulus delayed by 123.4
samples, right 0.5 times it delayed by 2011 samples plus 0.001 of its
square; noise at -110 dBFS on both. With PPM not 0 the recorder's clock runs
that far off the player's: the tones are summed at t = n / (1 + PPM 1e-6).
With SILENCE (seconds), the recording is made as a recorder started that
long before the player and stopped that long after it: silence (the noise
alone) at either end, the 60 s including it.
"""
import struct
import sys
import wave

import numpy as np

RATE = 48000
FRAMES = 60 * RATE


def read_period(path):
    b = open(path, "rb").read()
    if b[:7] != b"\x05\x00TOMBL":
        sys.exit(path + ": not a binary waveform file")
    title = struct.unpack_from("<H", b, 15)[0]
    header = 256 if 17 + title < 249 else 17 + title + 7
    count = struct.unpack_from("<i", b, header - 7)[0]
    raw = np.frombuffer(b[header:header + 3 * count], dtype=np.uint8).reshape(-1, 3).astype(np.int64)
    counts = (raw[:, 0] << 16) | (raw[:, 1] << 8) | raw[:, 2]
    counts = np.where(counts >= 1 << 23, counts - (1 << 24), counts)
    return counts / 8388608.0


def device(period, gain, delay, ratio):
    """The period's tones (its bins 20 dB above the median) through a gain
    and a delay, summed at the recorder's sample times."""
    n = len(period)
    X = np.fft.rfft(period)
    level = np.abs(X)
    bins = np.nonzero(level > 10 * np.median(level[1:]))[0]
    bins = bins[(bins > 0) & (2 * bins < n)]
    t = np.arange(FRAMES, dtype=np.float64) / ratio - delay
    y = np.zeros(FRAMES)
    for k in bins:
        a = 2.0 * level[k] / n * gain
        cycles = np.mod(k * t / n, 1.0)
        y += a * np.cos(2 * np.pi * cycles + np.angle(X[k]))
    return y


def write_wav(path, channels):
    x = np.stack(channels, axis=1).reshape(-1)
    c = np.clip(np.round(x * 8388608.0), -8388608, 8388607).astype(np.int32)
    b = np.empty((c.size, 3), dtype=np.uint8)
    b[:, 0] = c & 255
    b[:, 1] = (c >> 8) & 255
    b[:, 2] = (c >> 16) & 255
    with wave.open(path, "wb") as w:
        w.setnchannels(len(channels))
        w.setsampwidth(3)
        w.setframerate(RATE)
        w.writeframes(b.tobytes())


def main():
    stimulus, out, ppm = sys.argv[1], sys.argv[2], float(sys.argv[3])
    period = read_period(stimulus)
    ratio = 1.0 + ppm * 1e-6
    rng = np.random.default_rng(7)
    sigma = 10 ** (-110 / 20)
    left = device(period, 0.7, 123.4, ratio) + rng.normal(0, sigma, FRAMES)
    right = device(period, 0.5, 2011.0, ratio)
    right = right + 0.001 * right * right + rng.normal(0, sigma, FRAMES)
    if len(sys.argv) > 4:
        edge = int(round(float(sys.argv[4]) * RATE))
        for channel in (left, right):
            channel[:edge] = rng.normal(0, sigma, edge)
            channel[FRAMES - edge:] = rng.normal(0, sigma, edge)
    write_wav(out, [left, right])


main()
