#!/usr/bin/env python3
"""Writes a stand-in voice-activity model for the sibilo tests.

    make_vad_model.py MODE OUT.bin

The file has the layout whisper.cpp reads for a Silero voice-activity model (magic, model type,
hyper-parameters, encoder layer sizes, LSTM sizes, then named tensors). Its weights are chosen by
hand:

- "speech":  every frame is speech (probability about 1);
- "silence": no frame is (probability about 0);
- "energy":  speech wherever the 16 kHz signal has spectral energy, silence on digital silence.

The short-time transform is a real Hann-windowed DFT of 256 samples; in "energy" mode the first
encoder channel sums the magnitudes of all 129 bins, the LSTM turns that sum into a saturated cell
state and the output layer thresholds it. Standard library only.
"""

import math
import struct
import sys

N_FFT = 256
N_BINS = N_FFT // 2 + 1  # 129
ENCODER = ((N_BINS, 128), (128, 64), (64, 64), (64, 128))  # (in, out) channels, kernel 3
HIDDEN = 128  # LSTM units
OUTPUT_BIAS = {"speech": 8.0, "silence": -8.0, "energy": -5.0}


class ModelWriter:
    def __init__(self, out):
        self.out = out

    def pack(self, fmt, *values):
        self.out.write(struct.pack(fmt, *values))

    def tensor(self, name, shape, data, f16):
        """One tensor: shape in ggml order (fastest dimension first), values in f16 or f32."""
        n = 1
        for s in shape:
            n *= s
        assert len(data) == n, name
        encoded = name.encode()
        self.pack("<3i", len(shape), len(encoded), 1 if f16 else 0)
        self.pack("<%di" % len(shape), *shape)
        self.out.write(encoded)
        self.pack("<%d%s" % (n, "e" if f16 else "f"), *data)


def write_model(mode, out):
    energy = mode == "energy"
    m = ModelWriter(out)
    m.pack("<I", 0x67676D6C)  # "ggml"
    model_type = b"silero-16k"
    m.pack("<i", len(model_type))
    out.write(model_type)
    m.pack("<3i", 5, 1, 2)  # version major, minor, patch
    m.pack("<2i", 512, 64)  # window samples, context samples
    m.pack("<i", len(ENCODER))
    for cin, cout in ENCODER:
        m.pack("<3i", cin, cout, 3)
    m.pack("<4i", HIDDEN, HIDDEN, HIDDEN, 1)  # LSTM input, hidden; final conv in, out

    # Encoder convolutions, ggml shape [kernel 3, in, out]: only the centre tap is used, and only to
    # carry channel 0 (the sum of the spectral magnitudes) through every layer.
    picks = ([(0, b) for b in range(N_BINS)], [(0, 0)], [(0, 0)], [(0, 0)])
    for i, ((cin, cout), pick) in enumerate(zip(ENCODER, picks)):
        weights = [0.0] * (3 * cin * cout)
        if energy:
            for co, ci in pick:
                weights[(co * cin + ci) * 3 + 1] = 1.0
        m.tensor(f"_model.encoder.{i}.reparam_conv.weight", [3, cin, cout], weights, True)
        m.tensor(f"_model.encoder.{i}.reparam_conv.bias", [cout], [0.0] * cout, False)

    # LSTM gates in the order input, forget, cell, output. The biases hold the input and output
    # gates open and the forget gate shut; the cell gate of unit 0 is tanh(10 x energy - 0.5).
    input_weights = [0.0] * (HIDDEN * 4 * HIDDEN)
    if energy:
        input_weights[(2 * HIDDEN) * HIDDEN + 0] = 10.0
    m.tensor("_model.decoder.rnn.weight_ih", [HIDDEN, 4 * HIDDEN], input_weights, False)
    m.tensor("_model.decoder.rnn.weight_hh", [HIDDEN, 4 * HIDDEN], [0.0] * (HIDDEN * 4 * HIDDEN), False)
    gate_bias = [10.0] * HIDDEN + [-10.0] * HIDDEN + [-0.5] * HIDDEN + [10.0] * HIDDEN
    m.tensor("_model.decoder.rnn.bias_ih", [4 * HIDDEN], gate_bias, False)
    m.tensor("_model.decoder.rnn.bias_hh", [4 * HIDDEN], [0.0] * (4 * HIDDEN), False)

    # Output: sigmoid(15 x hidden unit 0 + bias); the bias alone decides in "speech" and "silence".
    output_weights = [0.0] * HIDDEN
    if energy:
        output_weights[0] = 15.0
    m.tensor("_model.decoder.decoder.2.weight", [HIDDEN, 1], output_weights, True)
    m.tensor("_model.decoder.decoder.2.bias", [1], [OUTPUT_BIAS[mode]], False)

    # Short-time transform basis [258, 1, 256]: Hann-windowed DFT, real rows then imaginary rows.
    basis = []
    for imaginary in (False, True):
        for k in range(N_BINS):
            for n in range(N_FFT):
                window = 0.5 - 0.5 * math.cos(2 * math.pi * n / N_FFT)
                a = 2 * math.pi * k * n / N_FFT
                basis.append(window * (-math.sin(a) if imaginary else math.cos(a)))
    m.tensor("_model.stft.forward_basis_buffer", [N_FFT, 1, 2 * N_BINS], basis, True)


def main(argv):
    if len(argv) != 3 or argv[1] not in OUTPUT_BIAS:
        sys.stderr.write("usage: make_vad_model.py speech|silence|energy OUT.bin\n")
        return 2
    with open(argv[2], "wb") as out:
        write_model(argv[1], out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
