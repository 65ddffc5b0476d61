"""Writes the small segmentation models the tests load into the directory given as argument.

Every model takes "input_1", float [1, 144, 256, 3], and works on its red channel R ([1, 144, 256, 1]):
  bias.onnx         "segment_back" = R + BIAS, reshaped to [1, 36864] (the mask of a black picture is
                    the clamped BIAS; BIAS is 0 except its first values, listed below)
  double.onnx       "segment_back" = R twice along the channels (73 728 values)
  int_output.onnx   "segment_back" = R cast to int32
  other_name.onnx   the output is named "mask"
  left_half.onnx    "segment_back" = 1 on the left half of the picture (x < 128), 0 on the right,
                    whatever the picture (R x 0 + the constant half mask)
  wrong_input.onnx  the input is named "image"
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

BIAS_HEAD = [-0.2, 0.0, 0.5, 0.999, 1.0, 3.0, float("nan")]

SHAPE = [1, 144, 256, 3]


def red_channel(input_name):
    inits = [
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([3], dtype=np.int64), "axes"),
    ]
    node = helper.make_node("Slice", [input_name, "starts", "ends", "axes"], ["r"])
    return [node], inits


def save(directory, name, nodes, inits, output_name, output_type, output_shape, input_name="input_1"):
    graph = helper.make_graph(
        nodes, name, [helper.make_tensor_value_info(input_name, TensorProto.FLOAT, SHAPE)],
        [helper.make_tensor_value_info(output_name, output_type, output_shape)], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, os.path.join(directory, name + ".onnx"))


def main(directory):
    os.makedirs(directory, exist_ok=True)

    nodes, inits = red_channel("input_1")
    bias = np.zeros([1, 144, 256, 1], dtype=np.float32)
    bias.reshape(-1)[: len(BIAS_HEAD)] = BIAS_HEAD
    inits += [numpy_helper.from_array(bias, "bias"),
              numpy_helper.from_array(np.array([1, 36864], dtype=np.int64), "flat")]
    nodes += [helper.make_node("Add", ["r", "bias"], ["sum"]),
              helper.make_node("Reshape", ["sum", "flat"], ["segment_back"])]
    save(directory, "bias", nodes, inits, "segment_back", TensorProto.FLOAT, [1, 36864])

    nodes, inits = red_channel("input_1")
    nodes.append(helper.make_node("Concat", ["r", "r"], ["segment_back"], axis=3))
    save(directory, "double", nodes, inits, "segment_back", TensorProto.FLOAT, [1, 144, 256, 2])

    nodes, inits = red_channel("input_1")
    nodes.append(helper.make_node("Cast", ["r"], ["segment_back"], to=TensorProto.INT32))
    save(directory, "int_output", nodes, inits, "segment_back", TensorProto.INT32, [1, 144, 256, 1])

    nodes, inits = red_channel("input_1")
    nodes.append(helper.make_node("Identity", ["r"], ["mask"]))
    save(directory, "other_name", nodes, inits, "mask", TensorProto.FLOAT, [1, 144, 256, 1])

    nodes, inits = red_channel("input_1")
    half = np.zeros([1, 144, 256, 1], dtype=np.float32)
    half[:, :, :128, :] = 1.0
    inits += [numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"),
              numpy_helper.from_array(half, "half"),
              numpy_helper.from_array(np.array([1, 36864], dtype=np.int64), "flat")]
    nodes += [helper.make_node("Mul", ["r", "zero"], ["none"]),
              helper.make_node("Add", ["none", "half"], ["sum"]),
              helper.make_node("Reshape", ["sum", "flat"], ["segment_back"])]
    save(directory, "left_half", nodes, inits, "segment_back", TensorProto.FLOAT, [1, 36864])

    nodes, inits = red_channel("image")
    nodes.append(helper.make_node("Identity", ["r"], ["segment_back"]))
    save(directory, "wrong_input", nodes, inits, "segment_back", TensorProto.FLOAT, [1, 144, 256, 1],
         input_name="image")


if __name__ == "__main__":
    main(sys.argv[1])
