#pragma once
// The small ONNX models that tests/segmentation/make_models.py generates, made once per version of
// the script and shared by every test process, and the ONNX Runtime library of scripts/setup.

#include <optional>
#include <string>

namespace test_support {

// The runtime library the tests point ORT_DYLIB_PATH at.
std::string onnx_runtime_library();

// The directory holding the generated models ("<name>.onnx"), or none when /usr/bin/python3 has no
// onnx module. Each maker writes a private directory and renames it into place; a loser of that
// race uses the winner's.
std::optional<std::string> segmentation_models();

}  // namespace test_support
