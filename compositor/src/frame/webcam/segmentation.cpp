#include "compositor/src/frame/webcam/segmentation.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "compositor/src/frame/webcam/ort_runtime.hpp"

namespace skylume {

namespace {

constexpr const char* kInputName = "input_1";
constexpr const char* kOutputName = "segment_back";
constexpr int64_t kInputShape[4] = {1, kSegmentationHeight, kSegmentationWidth, 3};

constexpr const char* kPanicMessage = "ONNX Runtime a paniqué au chargement — effet désactivé";

// Only a regular file (links followed) is a model: a path with an embedded NUL names no file (the
// system would see only the part before the NUL, and the model loaded would not be the one named),
// and the runtime opening a FIFO or a device would block the caller or read endless data.
bool model_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Appends "\u{hex}" (lower-case hexadecimal, no leading zeros).
void append_unicode_escape(std::string& out, uint32_t code) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
  out += buffer;
}

// Length of the well-formed UTF-8 sequence at `s` (1 to 4) and its code point, or 0 when malformed.
size_t utf8_sequence(const unsigned char* s, size_t left, uint32_t& code) {
  const unsigned char c = s[0];
  size_t length = 0;
  uint32_t min = 0;
  if (c < 0x80) {
    code = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, code = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, code = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (s[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool segmentation_runtime_present() {
  const char* path = std::getenv("ORT_DYLIB_PATH");
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  return ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

std::string ort_dylib_path_debug() {
  const char* value = std::getenv("ORT_DYLIB_PATH");
  if (value == nullptr) return "None";
  std::string out = "Some(\"";
  const auto* s = reinterpret_cast<const unsigned char*>(value);
  const size_t size = std::strlen(value);
  for (size_t i = 0; i < size;) {
    uint32_t code = 0;
    const size_t length = utf8_sequence(s + i, size - i, code);
    if (length == 0) {  // a byte that is not UTF-8
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02X", s[i]);
      out += buffer;
      ++i;
      continue;
    }
    switch (code) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          append_unicode_escape(out, code);
        } else {
          out.append(value + i, length);
        }
    }
    i += length;
  }
  out += "\")";
  return out;
}

// ---- Segmenter -------------------------------------------------------------------------------------

struct Segmenter::Impl {
  const ort::Api* api = nullptr;
  ort::SessionPtr session;
  std::vector<std::string> output_names;             // the session's outputs, in order
  std::vector<float> input = std::vector<float>(kSegmentationPictureBytes, 0.0f);
  std::vector<std::uint8_t> mask = std::vector<std::uint8_t>(kSegmentationMaskBytes, 0);
};

Segmenter::Segmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Segmenter::Segmenter(Segmenter&&) noexcept = default;
Segmenter& Segmenter::operator=(Segmenter&&) noexcept = default;
Segmenter::~Segmenter() = default;

namespace {

// Loads the runtime and the session. Runtime statuses become "chargement de <path> : <text>"; a
// library that cannot be used becomes the panic message.
platform::Result<std::unique_ptr<Segmenter::Impl>> load_session(const std::string& model_path) {
  auto runtime = ort::ort_runtime();
  if (!runtime) {
    if (!runtime.error().from_runtime) return platform::fail(kPanicMessage);
    return platform::fail("chargement de " + model_path + " : " + runtime.error().text);
  }
  const ort::Api& api = *runtime->api;
  auto failed = [&](OrtStatus* status) {
    return platform::fail("chargement de " + model_path + " : " + ort::take_message(api, status));
  };

  OrtSessionOptions* raw_options = nullptr;
  if (OrtStatus* status = api.CreateSessionOptions(&raw_options)) return failed(status);
  ort::SessionOptionsPtr options(raw_options);
  if (OrtStatus* status = api.SetIntraOpNumThreads(options.get(), 2)) return failed(status);
  if (OrtStatus* status = api.SetInterOpNumThreads(options.get(), 1)) return failed(status);

  OrtSession* raw_session = nullptr;
  if (OrtStatus* status = api.CreateSession(runtime->env, model_path.c_str(), options.get(), &raw_session))
    return failed(status);
  auto impl = std::make_unique<Segmenter::Impl>();
  impl->api = &api;
  impl->session.reset(raw_session);

  // The output names are read once; every run asks for all of them.
  size_t count = 0;
  if (OrtStatus* status = api.SessionGetOutputCount(impl->session.get(), &count)) return failed(status);
  OrtAllocator* allocator = nullptr;
  if (OrtStatus* status = api.GetAllocatorWithDefaultOptions(&allocator)) return failed(status);
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (OrtStatus* status = api.SessionGetOutputName(impl->session.get(), i, allocator, &name))
      return failed(status);
    impl->output_names.emplace_back(name);
    // The name was allocated by the runtime's allocator and goes back to it.
    if (OrtStatus* status = api.AllocatorFree(allocator, name)) return failed(status);
  }
  return impl;
}

}  // namespace

platform::Result<Segmenter> Segmenter::create(const std::string& model_path) {
  if (!model_file(model_path)) return platform::fail("modèle de segmentation absent : " + model_path);
  if (!segmentation_runtime_present()) {
    return platform::fail("bibliothèque ONNX Runtime introuvable (ORT_DYLIB_PATH=" + ort_dylib_path_debug() +
                          ") — l'effet reste éteint");
  }
  // Nothing thrown while loading (an allocation failure, say) may leave this call: it is reported as
  // an unusable runtime, like a library that cannot be opened.
  try {
    auto impl = load_session(model_path);
    if (!impl) return std::unexpected(std::move(impl.error()));
    return Segmenter(std::move(*impl));
  } catch (...) {
    return platform::fail(kPanicMessage);
  }
}

platform::Result<std::span<const std::uint8_t>> run_segmentation(Segmenter& segmenter,
                                                                 std::span<const std::uint8_t> picture) {
  if (picture.size() != kSegmentationPictureBytes) {
    return platform::fail("frame de " + std::to_string(picture.size()) + " octets, " +
                          std::to_string(kSegmentationPictureBytes) + " attendus");
  }
  Segmenter::Impl& s = *segmenter.impl_;
  const ort::Api& api = *s.api;

  constexpr float kScale = 1.0f / 255.0f;  // the float nearest to 1/255
  for (size_t i = 0; i < picture.size(); ++i) s.input[i] = static_cast<float>(picture[i]) * kScale;

  // The input tensor borrows the input buffer; it is released before the buffer can change.
  auto input_error = [&](OrtStatus* status) {
    return platform::fail("construction du tenseur d'entrée : " + ort::take_message(api, status));
  };
  OrtMemoryInfo* raw_info = nullptr;
  if (OrtStatus* status = api.CreateMemoryInfo("Cpu", ort::kDeviceAllocator, 0, ort::kMemTypeDefault, &raw_info))
    return input_error(status);
  ort::MemoryInfoPtr memory_info(raw_info);
  OrtValue* raw_input = nullptr;
  if (OrtStatus* status = api.CreateTensorWithDataAsOrtValue(
          memory_info.get(), s.input.data(), s.input.size() * sizeof(float), kInputShape, 4,
          ort::kElementFloat, &raw_input))
    return input_error(status);
  ort::ValuePtr input(raw_input);

  std::vector<const char*> output_names;
  for (const std::string& name : s.output_names) output_names.push_back(name.c_str());
  std::vector<OrtValue*> raw_outputs(output_names.size(), nullptr);
  const char* input_names[] = {kInputName};
  const OrtValue* inputs[] = {input.get()};
  OrtStatus* run_status = api.Run(s.session.get(), nullptr, input_names, inputs, 1, output_names.data(),
                                  output_names.size(), raw_outputs.data());
  // Whatever the run produced is owned here, also on failure.
  std::vector<ort::ValuePtr> outputs;
  for (OrtValue* value : raw_outputs) outputs.emplace_back(value);
  if (run_status != nullptr) return platform::fail("inférence : " + ort::take_message(api, run_status));

  auto extract_error = [](std::string text) { return platform::fail("extraction du masque : " + text); };
  OrtValue* output = nullptr;
  for (size_t i = 0; i < s.output_names.size(); ++i) {
    if (s.output_names[i] == kOutputName) output = outputs[i].get();
  }
  if (output == nullptr) return extract_error("le modèle n'a pas de sortie « segment_back »");

  int is_tensor = 0;
  if (OrtStatus* status = api.IsTensor(output, &is_tensor)) return extract_error(ort::take_message(api, status));
  if (is_tensor == 0) return extract_error("la sortie « segment_back » n'est pas un tenseur");
  OrtTensorTypeAndShapeInfo* raw_shape = nullptr;
  if (OrtStatus* status = api.GetTensorTypeAndShape(output, &raw_shape))
    return extract_error(ort::take_message(api, status));
  ort::TypeAndShapePtr shape(raw_shape);
  int element_type = 0;
  if (OrtStatus* status = api.GetTensorElementType(shape.get(), &element_type))
    return extract_error(ort::take_message(api, status));
  if (element_type != ort::kElementFloat) {
    return extract_error("éléments de type " + std::to_string(element_type) + " au lieu de float32");
  }
  const OrtMemoryInfo* output_memory = nullptr;
  if (OrtStatus* status = api.GetTensorMemoryInfo(output, &output_memory))
    return extract_error(ort::take_message(api, status));
  const char* memory_name = nullptr;
  if (OrtStatus* status = api.MemoryInfoGetName(output_memory, &memory_name))
    return extract_error(ort::take_message(api, status));
  if (memory_name == nullptr || std::strcmp(memory_name, "Cpu") != 0) {
    return extract_error(std::string("tenseur en mémoire ") + (memory_name ? memory_name : "?") +
                         " au lieu de Cpu");
  }
  size_t count = 0;
  if (OrtStatus* status = api.GetTensorShapeElementCount(shape.get(), &count))
    return extract_error(ort::take_message(api, status));
  void* data = nullptr;
  if (OrtStatus* status = api.GetTensorMutableData(output, &data))
    return extract_error(ort::take_message(api, status));
  if (count != kSegmentationMaskBytes) {
    return platform::fail("masque de " + std::to_string(count) + " valeurs, " +
                          std::to_string(kSegmentationMaskBytes) + " attendues");
  }
  if (data == nullptr) return extract_error("tenseur sans données");

  // Clamp to [0, 1] (NaN gives 0: fmax drops it), scale and truncate toward zero.
  const auto* values = static_cast<const float*>(data);
  for (size_t i = 0; i < kSegmentationMaskBytes; ++i) {
    const float v = std::fmin(std::fmax(values[i], 0.0f), 1.0f);
    s.mask[i] = static_cast<std::uint8_t>(v * 255.0f);
  }
  return std::span<const std::uint8_t>(s.mask);
}

}  // namespace skylume
