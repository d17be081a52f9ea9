#!/usr/bin/env python3
"""Writes the windowed program's three sound effects into resources/: short 16-bit mono WAV files
made of sine tones with soft edges (barcode.wav: one high beep, photo.wav: a short click-like
double tone, lost.wav: a falling two-tone alarm)."""

import math
import os
import struct
import wave

RATE = 22050


def tone(freq, seconds, volume=0.5):
    count = int(RATE * seconds)
    edge = max(1, int(RATE * 0.005))
    samples = []
    for i in range(count):
        envelope = min(1.0, i / edge, (count - 1 - i) / edge)
        samples.append(volume * envelope * math.sin(2 * math.pi * freq * i / RATE))
    return samples


def silence(seconds):
    return [0.0] * int(RATE * seconds)


def write(path, samples):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(struct.pack("<h", int(max(-1.0, min(1.0, s)) * 32767)) for s in samples))


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "resources")
    write(os.path.join(folder, "barcode.wav"), tone(1760, 0.12))
    write(os.path.join(folder, "photo.wav"), tone(1320, 0.04) + silence(0.02) + tone(990, 0.05))
    write(os.path.join(folder, "lost.wav"), tone(880, 0.18) + silence(0.04) + tone(587, 0.25))


if __name__ == "__main__":
    main()
