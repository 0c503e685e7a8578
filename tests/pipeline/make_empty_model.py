#!/usr/bin/env python3
"""Writes a whisper model file without weights: the ggml header, the base
model's hyper-parameters, zero mel filters and a tiny vocabulary. whisper-cli
loads it, runs its whole path and writes an empty transcript.

Usage: make_empty_model.py OUTPUT
"""
import struct
import sys

GGML_MAGIC = 0x67676D6C  # "ggml"

# The base model: vocabulary, audio context and width, heads, layers; text
# context and width, heads, layers; mel bands; 16-bit float weights.
HPARAMS = [51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80, 1]
N_MEL, N_FFT = 80, 201

# The tokens the recogniser looks up by text while it decodes; every other
# token of the vocabulary it fills in itself.
VOCAB = [b" ", b" -", b" '", b"!", b".", b","]


def model_bytes() -> bytes:
    out = bytearray(struct.pack("<I", GGML_MAGIC))
    out += struct.pack("<11i", *HPARAMS)
    out += struct.pack("<2i", N_MEL, N_FFT)
    out += bytes(4 * N_MEL * N_FFT)
    out += struct.pack("<i", len(VOCAB))
    for word in VOCAB:
        out += struct.pack("<I", len(word)) + word
    return bytes(out)  # no tensors follow


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "wb") as f:
        f.write(model_bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
