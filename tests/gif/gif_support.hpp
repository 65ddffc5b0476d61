#pragma once
// What the GIF tests share: the independent decoder run as a child process, and small helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace gif_test {

// gif_decode.py on a whole file: the summary, with frame<N>.idx / frame<N>.pal written into `dir`.
// Fails the current test (and returns nullopt) when the decoder refuses the file.
std::optional<platform::json::Value> decode_gif(const std::filesystem::path& gif, const std::filesystem::path& dir);

// gif_decode.py --lzw on one image-data field; the decoded indices go to *indices.
std::optional<platform::json::Value> decode_lzw_field(const std::vector<std::uint8_t>& field,
                                                      std::vector<std::uint8_t>* indices);

std::vector<std::uint8_t> read_file(const std::filesystem::path& file);

// A fresh empty directory under the process's temporary directory.
std::filesystem::path fresh_dir(const std::string& name);

// Integer member `key` of an object (0 when absent).
std::uint64_t u64(const platform::json::Value& object, std::string_view key);

}  // namespace gif_test
