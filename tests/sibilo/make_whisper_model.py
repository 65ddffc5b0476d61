#!/usr/bin/env python3
"""Writes a stand-in speech-recognition model for the sibilo tests.

    make_whisper_model.py OUT.bin [SEGMENT_END]

The file is in whisper.cpp's ggml model format (magic, hyper-parameters, mel filters, vocabulary,
then named tensors) and is about 9 MB. The network is tiny (width 64, one audio layer, twelve text
layers of sixteen heads, so that whisper.cpp's "small" alignment-heads preset accepts it) and its
weights are chosen by hand, not trained:

- the decoder ignores the audio: each decoder position's embedding points at the token that must
  follow it, so every 30 s window decodes to "<|0.00|> Hello, world<|1.00|><|endoftext|>"
  (tokens " Hello", ",", " world"; language "en", also when asked to detect it); SEGMENT_END
  (seconds, a multiple of 0.02 up to 30) moves the segment's end from <|1.00|>, e.g. to <|0.12|>
  for a decoding window that ends within the word-timing median filter's width;
- the cross-attention of the alignment heads looks at fixed audio frames (20 ms each) for each
  token, so the DTW token times come out at 0.50, 0.62 and 0.78 s.

It exercises the plumbing (loading, decoding, timestamps, word times), never recognition quality.
Standard library only.
"""

import math
import struct
import sys

WIDTH = 64  # model width of both the audio and the text side
N_AUDIO_CTX, N_TEXT_CTX = 1500, 448
N_VOCAB, N_MELS = 51865, 80
N_AUDIO_HEAD, N_AUDIO_LAYER = 4, 1
N_TEXT_HEAD, N_TEXT_LAYER = 16, 12
HEAD_DIM = WIDTH // N_TEXT_HEAD

# Special tokens of the multilingual vocabulary.
EOT, SOT = 50257, 50258
LANG_EN = SOT + 1
TIMESTAMP_0 = 50364  # <|0.00|>; each further token is 20 ms later

# Decoder position -> the token the model must predict there (position 0 holds the start token,
# 1 the language, whose follower, the task token, comes from the prompt); position 6 predicts
# the segment's end, <|1.00|> unless asked otherwise.
def next_tokens(segment_end_steps):
    return {0: LANG_EN, 2: TIMESTAMP_0, 3: 1, 4: 2, 5: 3, 6: TIMESTAMP_0 + segment_end_steps, 7: EOT}


NEXT_TOKEN = next_tokens(50)
# Each predicted token gets its own direction in the embedding space.
DIRECTION = {}

POSITION_GAIN = 50.0  # decoder positional embeddings
TOKEN_GAIN = 3.0  # token embeddings

# The alignment heads of whisper.cpp's "small" preset: (text layer, head).
ALIGNMENT_HEADS = [(5, 3), (5, 9), (8, 0), (8, 4), (8, 7), (8, 8), (9, 0), (9, 7), (9, 9), (10, 5)]
# Token -> the audio frame its alignment heads attend to.
ATTENDED_FRAME = {TIMESTAMP_0: 10, 1: 20, 2: 30, 3: 40}
ATTENTION_SHARPNESS = 200.0
# Audio frames carry a phase angle in four channels of their positional embedding; a query at
# the same angle matches them best.
PHASE_STEP = math.pi / 1500
PHASE_CHANNEL = 56


def unit(k):
    """The k-th zero-mean unit direction (layer norms keep it as it is)."""
    v = [0.0] * WIDTH
    v[2 * k] = 1 / math.sqrt(2)
    v[2 * k + 1] = -1 / math.sqrt(2)
    return v


class ModelWriter:
    def __init__(self, out):
        self.out = out

    def raw(self, data):
        self.out.write(data)

    def pack(self, fmt, *values):
        self.out.write(struct.pack(fmt, *values))

    def tensor(self, name, shape, fill=None, f16=None):
        """One tensor: shape in ggml order (fastest dimension first); fill(n) gives the values,
        zeros when absent. Matrices are stored in f16, vectors, biases and embeddings of positions
        in f32, as whisper.cpp's converter does."""
        n = 1
        for s in shape:
            n *= s
        if f16 is None:
            f16 = len(shape) >= 2 and "positional" not in name and not name.endswith("bias")
        encoded = name.encode()
        self.pack("<3i", len(shape), len(encoded), 1 if f16 else 0)
        self.pack("<%di" % len(shape), *shape)
        self.raw(encoded)
        if fill is None:
            self.raw(bytes((2 if f16 else 4) * n))
        else:
            self.pack("<%d%s" % (n, "e" if f16 else "f"), *fill(n))


def ones(n):
    return [1.0] * n


def decoder_positions(n):
    data = [0.0] * n
    for position, token in NEXT_TOKEN.items():
        data[position * WIDTH:(position + 1) * WIDTH] = [POSITION_GAIN * x for x in unit(DIRECTION[token])]
    return data


def token_embeddings(n):
    data = [0.0] * n
    for token, k in DIRECTION.items():
        data[token * WIDTH:(token + 1) * WIDTH] = [TOKEN_GAIN * x for x in unit(k)]
    return data


def audio_positions(n):
    data = [0.0] * n
    for frame in range(N_AUDIO_CTX):
        c, s = math.cos(PHASE_STEP * frame), math.sin(PHASE_STEP * frame)
        data[frame * WIDTH + PHASE_CHANNEL:frame * WIDTH + PHASE_CHANNEL + 4] = [c, s, -c, -s]
    return data


def cross_query(layer):
    def fill(n):
        data = [0.0] * n
        for (l, head) in ALIGNMENT_HEADS:
            if l != layer:
                continue
            for token, frame in ATTENDED_FRAME.items():
                k = DIRECTION[token]
                data[(head * HEAD_DIM + 0) * WIDTH + 2 * k] = ATTENTION_SHARPNESS * math.cos(PHASE_STEP * frame) / 5.66
                data[(head * HEAD_DIM + 1) * WIDTH + 2 * k] = ATTENTION_SHARPNESS * math.sin(PHASE_STEP * frame) / 5.66
        return data
    return fill


def cross_key(layer):
    def fill(n):
        data = [0.0] * n
        for (l, head) in ALIGNMENT_HEADS:
            if l != layer:
                continue
            data[(head * HEAD_DIM + 0) * WIDTH + PHASE_CHANNEL] = 1.0
            data[(head * HEAD_DIM + 1) * WIDTH + PHASE_CHANNEL + 1] = 1.0
        return data
    return fill


def block(m, prefix, cross=False, layer=-1):
    for part in ["attn"] + (["cross_attn"] if cross else []):
        is_cross = part == "cross_attn"
        m.tensor(f"{prefix}.{part}_ln.weight", [WIDTH], ones)
        m.tensor(f"{prefix}.{part}_ln.bias", [WIDTH])
        m.tensor(f"{prefix}.{part}.query.weight", [WIDTH, WIDTH], cross_query(layer) if is_cross else None)
        m.tensor(f"{prefix}.{part}.query.bias", [WIDTH])
        m.tensor(f"{prefix}.{part}.key.weight", [WIDTH, WIDTH], cross_key(layer) if is_cross else None)
        m.tensor(f"{prefix}.{part}.value.weight", [WIDTH, WIDTH])
        m.tensor(f"{prefix}.{part}.value.bias", [WIDTH])
        m.tensor(f"{prefix}.{part}.out.weight", [WIDTH, WIDTH])
        m.tensor(f"{prefix}.{part}.out.bias", [WIDTH])
    m.tensor(f"{prefix}.mlp_ln.weight", [WIDTH], ones)
    m.tensor(f"{prefix}.mlp_ln.bias", [WIDTH])
    m.tensor(f"{prefix}.mlp.0.weight", [WIDTH, 4 * WIDTH])
    m.tensor(f"{prefix}.mlp.0.bias", [4 * WIDTH])
    m.tensor(f"{prefix}.mlp.2.weight", [4 * WIDTH, WIDTH])
    m.tensor(f"{prefix}.mlp.2.bias", [WIDTH])


def write_model(out):
    m = ModelWriter(out)
    m.pack("<I", 0x67676D6C)  # "ggml"
    # n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state,
    # n_text_head, n_text_layer, n_mels, ftype (1: f16 matrices)
    m.pack("<11i", N_VOCAB, N_AUDIO_CTX, WIDTH, N_AUDIO_HEAD, N_AUDIO_LAYER,
           N_TEXT_CTX, WIDTH, N_TEXT_HEAD, N_TEXT_LAYER, N_MELS, 1)
    m.pack("<2i", N_MELS, 201)  # mel filter bank, all zeros: the audio is never looked at
    m.raw(bytes(4 * N_MELS * 201))
    vocab = [" ", " Hello", ",", " world"] + ["t%d" % i for i in range(4, 256)]
    m.pack("<i", len(vocab))
    for text in vocab:
        encoded = text.encode()
        m.pack("<I", len(encoded))
        m.raw(encoded)

    m.tensor("encoder.positional_embedding", [WIDTH, N_AUDIO_CTX], audio_positions)
    m.tensor("encoder.conv1.weight", [3, N_MELS, WIDTH])
    m.tensor("encoder.conv1.bias", [1, WIDTH])
    m.tensor("encoder.conv2.weight", [3, WIDTH, WIDTH])
    m.tensor("encoder.conv2.bias", [1, WIDTH])
    m.tensor("encoder.ln_post.weight", [WIDTH], ones)
    m.tensor("encoder.ln_post.bias", [WIDTH])
    for i in range(N_AUDIO_LAYER):
        block(m, f"encoder.blocks.{i}")
    m.tensor("decoder.positional_embedding", [WIDTH, N_TEXT_CTX], decoder_positions)
    m.tensor("decoder.token_embedding.weight", [WIDTH, N_VOCAB], token_embeddings)
    m.tensor("decoder.ln.weight", [WIDTH], ones)
    m.tensor("decoder.ln.bias", [WIDTH])
    for i in range(N_TEXT_LAYER):
        block(m, f"decoder.blocks.{i}", cross=True, layer=i)


def main(argv):
    global NEXT_TOKEN, DIRECTION
    if len(argv) not in (2, 3):
        sys.stderr.write("usage: make_whisper_model.py OUT.bin [SEGMENT_END]\n")
        return 2
    steps = 50
    if len(argv) == 3:
        steps = round(float(argv[2]) / 0.02)
        if not 1 <= steps <= 1500 or abs(steps * 0.02 - float(argv[2])) > 1e-9:
            sys.stderr.write("SEGMENT_END must be a multiple of 0.02 s in 0.02..30\n")
            return 2
    NEXT_TOKEN = next_tokens(steps)
    DIRECTION = {tok: i for i, tok in enumerate(sorted(set(NEXT_TOKEN.values())))}
    with open(argv[1], "wb") as out:
        write_model(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
