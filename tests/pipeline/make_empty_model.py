#!/usr/bin/env python3
"""Writes a whisper model file without weights: the ggml header, a model's
hyper-parameters, zero mel filters and a tiny vocabulary. whisper-cli loads
it, allocates every tensor at its real shape and type, runs its whole path
and writes an empty transcript.

Usage: make_empty_model.py [--shape NAME] OUTPUT
"""
import argparse
import struct
import sys

GGML_MAGIC = 0x67676D6C  # "ggml"

# Vocabulary, audio context and width, heads, layers; text context and
# width, heads, layers; mel bands; weight type (1: 16-bit floats; 2008: q5_0
# of quantisation version 2).
SHAPES = {
    "base": [51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1],
    # the model the program downloads
    "large-v3-turbo-q5_0": [51866, 1500, 1280, 20, 32, 448, 1280, 20, 4, 128, 2008],
    # the smallest, for slow devices such as a GPU emulated on the CPU
    "tiny-q5_0": [51865, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 2008],
}
N_FFT = 201

# The tokens the recogniser looks up by text while it decodes; every other
# token of the vocabulary it fills in itself.
VOCAB = [b" ", b" -", b" '", b"!", b".", b","]


def model_bytes(hparams: list[int]) -> bytes:
    n_mel = hparams[9]
    out = bytearray(struct.pack("<I", GGML_MAGIC))
    out += struct.pack("<11i", *hparams)
    out += struct.pack("<2i", n_mel, N_FFT)
    out += bytes(4 * n_mel * N_FFT)
    out += struct.pack("<i", len(VOCAB))
    for word in VOCAB:
        out += struct.pack("<I", len(word)) + word
    return bytes(out)  # no tensors follow


def main() -> int:
    parser = argparse.ArgumentParser(description="Writes a whisper model file without weights.")
    parser.add_argument("--shape", choices=sorted(SHAPES), default="base")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.output, "wb") as f:
        f.write(model_bytes(SHAPES[args.shape]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
