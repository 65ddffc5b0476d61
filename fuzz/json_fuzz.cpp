// libFuzzer target for the JSON reader. For every input:
// - the generic reader and a record schema with every field shape must end without a fault;
// - an error always carries a position inside the text;
// - the generic reader accepts exactly what nlohmann-json accepts (within the nesting limit);
// - a record document that reads also reads as a generic value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tests/json/schema.hpp"

namespace {

namespace json = platform::json;

void check_position(std::string_view text, const json::Error& err) {
  if (!err.has_position()) {
    std::fprintf(stderr, "error without position: %s\n", err.message().c_str());
    std::abort();
  }
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  if (err.position().line < 1 || err.position().line > lines || err.position().column > text.size()) {
    std::fprintf(stderr, "position outside the text: %s\n", err.text().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Value value;
  json::Error err;
  bool generic = json::parse_value(text, value, err);
  if (!generic) check_position(text, err);

  // nlohmann-json skips a leading byte-order mark and takes a NUL byte for the end of the input.
  bool bom = text.substr(0, 3) == "\xef\xbb\xbf";
  bool nul = text.find('\0') != std::string_view::npos;
  if (!bom && !nul && !(!generic && err.message() == "recursion limit exceeded")) {
    bool theirs = nlohmann::json::accept(text.begin(), text.end());
    if (theirs != generic) {
      std::fprintf(stderr, "acceptance differs from nlohmann-json (ours %d): %s\n", generic,
                   generic ? "" : err.text().c_str());
      std::abort();
    }
  }

  schema::Doc doc;
  json::Error doc_err;
  bool typed = json::parse(text, doc, doc_err);
  if (!typed) check_position(text, doc_err);
  if (typed && !generic) {
    // Skipped values are checked more loosely (lone surrogate escapes, number range, nesting),
    // so only a syntax fault of the generic reader that the record reader also reads is an error.
    const std::string& m = err.message();
    if (m != "recursion limit exceeded" && m != "number out of range" &&
        m != "lone leading surrogate in hex escape" && m != "unexpected end of hex escape") {
      std::fprintf(stderr, "record read but generic value failed: %s\n", err.text().c_str());
      std::abort();
    }
  }
  return 0;
}
