#!/usr/bin/env python3
"""Reads the recording indicator off the screen.

levels: feeds the pipe microphone at real-time pace, silence, then speech,
then silence again, and reads the indicator's level bars while it plays: each
bar's height in pixels, about ten times a second.
processing: reads the pill around the spinner and its label a few times.

Usage: indicator_levels.py levels <red|blue> <mic fifo> <speech raw> <window id> <frames folder>
       indicator_levels.py processing <red|blue> <window id> <frames folder>
levels prints one line per frame, "<phase> <bar heights>", and exits 1 with the
reason when the bars do not follow the sound (low in silence, tall and moving
with speech, low again once it is quiet) or when the pill shows anything but
its five bars. processing exits 1 when anything is left below the label, where
the bars stood, or anything of the other mode's colour shows. The window may
have shown the other state or mode before: nothing of it may remain.
"""
import os
import subprocess
import sys
import threading
import time

RATE = 16000  # samples a second, s16le mono: the pipe source's format
CHUNK = RATE // 20  # 50 ms


# A bar, the spinner or the label in the mode's colour: red-500 or red-400,
# blue-500 or blue-400, at 70 % or more over the black pill; the glow around
# the pill is at most half of it.
MODE = {
    "red": lambda r, g, b: r >= 140 and r > 2 * g and r > 2 * b,
    "blue": lambda r, g, b: b >= 140 and b > 1.4 * g and b > 2 * r,
}
# Anything of the other mode, however faint: an old label behind the black
# pill at a tenth of its colour, or an old glow that tints the new one. Red
# and blue keep their ratios at any strength; these never hold for the
# mode's own colours.
LEFT_OVER = {
    "red": lambda r, g, b: r >= 20 and r > 0.5 * b + 10,
    "blue": lambda r, g, b: b >= 20 and b > 0.6 * r + 10,
}
OTHER = {"red": "blue", "blue": "red"}
# The pill is 40 px high with 8 px around it, its padding 6 px: the bars stand
# on row 42 and reach up to row 14; the spinner and the label fill rows 20 to
# 35, so nothing is drawn from row 37 down while the recording is processed.
BELOW_LABEL = 37


def pixels(png):
    """(width, height, rgb bytes) of a screenshot."""
    # One decoder run: a binary PPM says its size in its header.
    ppm = subprocess.run(["convert", png, "-alpha", "off", "-depth", "8", "ppm:-"], capture_output=True,
                         check=True).stdout
    _, size, _, rgb = ppm.split(b"\n", 3)  # "P6", "<w> <h>", "255", then the pixels
    w, h = map(int, size.split())
    return w, h, rgb


def find(png, test):
    """The (x, y) of every pixel that passes the colour test."""
    w, h, rgb = pixels(png)
    return [(x, y) for y in range(h) for x in range(w) if test(*rgb[3 * (y * w + x):3 * (y * w + x) + 3])]


def bars_of(png, colour):
    """Each bar's (width, height) in pixels, left to right: the bar's columns
    and the longest vertical run of its colour in them."""
    w, h, rgb = pixels(png)
    test = MODE[colour]
    columns = []
    for x in range(w):
        run = longest = 0
        for y in range(h):
            if test(*rgb[3 * (y * w + x):3 * (y * w + x) + 3]):
                run += 1
                longest = max(longest, run)
            else:
                run = 0
        columns.append(longest)
    bars, width, current = [], 0, 0
    for c in columns + [0]:
        if c:
            width += 1
            current = max(current, c)
        elif current:
            bars.append((width, current))
            width = current = 0
    return bars


def stale(png, colour):
    """What the other mode left in the picture, as a reason, or None."""
    left = find(png, LEFT_OVER[OTHER[colour]])
    return f"{len(left)} pixels of {OTHER[colour]} remain, from {left[0]}" if left else None


def processing(colour, window, frames):
    for n in range(5):
        png = os.path.join(frames, f"indicator-processing-{colour}-{n}.png")
        subprocess.run(["timeout", "5", "import", "-window", window, png], capture_output=True, check=True)
        drawn = find(png, MODE[colour])
        if not drawn:
            sys.exit(f"{png}: no spinner and label in {colour}")
        below = [(x, y) for x, y in drawn if y >= BELOW_LABEL]
        if below:
            sys.exit(f"{png}: {len(below)} {colour} pixels below the label, from {below[0]}")
        if reason := stale(png, colour):
            sys.exit(f"{png}: {reason}")
        time.sleep(0.2)


def levels(colour, fifo, speech_file, window, frames):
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

    # The first paint of a fresh install waits for the GL shaders (llvmpipe
    # compiles them for over a second with an empty shader cache): the phases
    # begin once the pill has been drawn.
    first = os.path.join(frames, f"indicator-level-{colour}-first.png")
    until = time.monotonic() + 10
    while True:
        taken = subprocess.run(["timeout", "5", "import", "-window", window, first], capture_output=True)
        if taken.returncode == 0 and bars_of(first, colour):
            break
        if time.monotonic() > until:
            sys.exit(f"{first}: the indicator drew nothing in 10 s")
        time.sleep(0.05)
    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    shots = []
    n = 0
    while not done.is_set():
        png = os.path.join(frames, f"indicator-level-{colour}-{n:03d}.png")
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
                bars = bars_of(png, colour)
                heights[name].append(tuple(height for _, height in bars))
                print(name, ",".join(f"{width}x{height}" for width, height in bars))
                # Five bars 5 px wide, and nothing else: a label or a bar top
                # left from before would be one more shape, or a wider one.
                if len(bars) != 5 or any(width > 6 for width, _ in bars):
                    sys.exit(f"{png}: the pill shows {bars}, not five bars")
                if reason := stale(png, colour):
                    sys.exit(f"{png}: {reason}")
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
    if sys.argv[1:2] == ["levels"] and len(sys.argv) == 7 and sys.argv[2] in MODE:
        levels(*sys.argv[2:])
    elif sys.argv[1:2] == ["processing"] and len(sys.argv) == 5 and sys.argv[2] in MODE:
        processing(*sys.argv[2:])
    else:
        sys.exit(__doc__)
