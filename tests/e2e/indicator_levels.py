#!/usr/bin/env python3
"""Feeds the pipe microphone at real-time pace, silence, then speech, then
silence again, and reads the indicator's level bars off the screen while it
plays: the tallest bar's height in pixels, about ten times a second.

Usage: indicator_levels.py <mic fifo> <speech raw> <window id> <frames folder>
Prints one line per frame, "<phase> <bar heights>", and exits 1 with the reason
when the bars do not follow the sound: low in silence, tall and moving with
speech, low again once it is quiet.
"""
import os
import subprocess
import sys
import threading
import time

RATE = 16000  # samples a second, s16le mono: the pipe source's format
CHUNK = RATE // 20  # 50 ms


def bar_heights(png):
    """Each bar's height in rows, left to right: the longest vertical run of
    bar-red pixels in its columns."""
    # One decoder run: a binary PPM says its size in its header.
    ppm = subprocess.run(["convert", png, "-alpha", "off", "-depth", "8", "ppm:-"], capture_output=True,
                         check=True).stdout
    _, size, _, rgb = ppm.split(b"\n", 3)  # "P6", "<w> <h>", "255", then the pixels
    w, h = map(int, size.split())
    columns = []
    for x in range(w):
        run = longest = 0
        for y in range(h):
            r, g, b = rgb[3 * (y * w + x):3 * (y * w + x) + 3]
            # A bar is red-500 at 70 % or more over the black pill; the red glow
            # around the pill is at most half of it.
            if r >= 140 and r > 2 * g and r > 2 * b:
                run += 1
                longest = max(longest, run)
            else:
                run = 0
        columns.append(longest)
    bars, current = [], 0
    for c in columns + [0]:
        if c:
            current = max(current, c)
        elif current:
            bars.append(current)
            current = 0
    return tuple(bars)


def main():
    fifo, speech_file, window, frames = sys.argv[1:5]
    speech = open(speech_file, "rb").read()
    silence = bytes(2 * RATE * 2)  # 2 s
    # The phases as they are written; frames are told apart by the time they
    # are taken. The pipe source holds some audio of its own, so each phase is
    # judged on its second half only.
    phases = [("silence", silence), ("speech", speech), ("quiet", silence)]
    bounds = []
    done = threading.Event()

    def feed():
        with open(fifo, "wb") as out:
            start = time.monotonic()
            written = 0
            for name, data in phases:
                bounds.append((name, start + written / (2 * RATE)))
                for i in range(0, len(data), 2 * CHUNK):
                    out.write(data[i:i + 2 * CHUNK])
                    out.flush()
                    written += len(data[i:i + 2 * CHUNK])
                    time.sleep(max(0.0, start + written / (2 * RATE) - time.monotonic()))
            bounds.append(("end", start + written / (2 * RATE)))
        done.set()

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    shots = []
    n = 0
    while not done.is_set():
        png = os.path.join(frames, f"indicator-level-{n:03d}.png")
        taken = time.monotonic()
        if subprocess.run(["timeout", "5", "import", "-window", window, png], capture_output=True).returncode == 0:
            shots.append((taken, png))
        n += 1
        time.sleep(0.08)
    writer.join()

    heights = {name: [] for name, _ in phases}
    for taken, png in shots:
        for (name, begin), (_, end) in zip(bounds, bounds[1:]):
            if begin + (end - begin) / 2 <= taken < end:
                bars = bar_heights(png)
                heights[name].append(bars)
                print(name, ",".join(map(str, bars)))
    for name, _ in phases:
        if len(heights[name]) < 3:
            sys.exit(f"only {len(heights[name])} frames taken in the {name} phase")
    tallest = {name: max(max(bars, default=0) for bars in frames) for name, frames in heights.items()}
    # The bars stand at a fifth of their 28 px in silence and reach the top
    # with loud speech.
    if tallest["silence"] > 10:
        sys.exit(f"the bars stand tall in silence: {heights['silence']}")
    if tallest["speech"] < 18:
        sys.exit(f"the bars do not rise with speech: {heights['speech']}")
    if len(set(heights["speech"])) < 2:
        sys.exit(f"the bars do not move with speech: {heights['speech']}")
    if tallest["quiet"] > 10:
        sys.exit(f"the bars do not fall back once it is quiet: {heights['quiet']}")

if __name__ == "__main__":
    main()
