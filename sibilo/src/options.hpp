#pragma once
// Settings of one server run: defaults, then the command line, then the environment.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sibilo {

inline constexpr int64_t kDefaultMaxUploadMb = 512;
// Bytes that uploads may hold in the temporary folder at once, in MiB: four uploads at the default
// limit (what the transcription places hold while they wait), about 18 hours of 16 kHz mono PCM16,
// and half of the RAM-backed /tmp of a laptop with 8 GB.
inline constexpr int64_t kDefaultMaxSpoolMb = 2048;

struct Settings {
  std::string model_path;        // --model, else TREVALO_WHISPER_MODEL
  std::string vad_model_path;    // --vad-model, else TREVALO_VAD_MODEL, else TREVALO_WHISPER_VAD_MODEL
  std::string host = "127.0.0.1";
  bool host_given = false;       // --host took a value: TREVALO_WHISPER_HOST is then ignored
  // As read; 0 means any free port. Kept wide so that a value outside 0..65535 is refused at bind
  // time instead of wrapping round to some other port.
  int64_t port = 0;
  int32_t threads = 1;           // recognition and VAD threads, at least 1 once finalised
  bool cpu_only = false;         // --cpu
  // Largest request body accepted, in MiB (--max-upload-mb, else TREVALO_WHISPER_MAX_UPLOAD_MB).
  // 512 MiB holds over four hours of 16 kHz mono PCM16; a value below 1 keeps this default.
  int64_t max_upload_mb = kDefaultMaxUploadMb;
  bool max_upload_given = false;  // --max-upload-mb took a value: the variable is then ignored
  // Bytes of all uploads stored at once, in MiB (--max-spool-mb, else TREVALO_WHISPER_MAX_SPOOL_MB);
  // a value below 1 keeps this default.
  int64_t max_spool_mb = kDefaultMaxSpoolMb;
  bool max_spool_given = false;  // --max-spool-mb took a value: the variable is then ignored
  // --help / --version: print the usage or the version and exit 0, before any model is needed.
  bool help = false;
  bool version = false;
};

// Defaults: the thread count is the number of hardware threads, 1 when that is 0 or 1.
Settings default_settings(unsigned hardware_threads);

// Reads a number as the C library's atol does: leading blanks, an optional sign, decimal digits up to
// the first other character; no digits give 0. Saturates instead of overflowing.
int64_t read_number(std::string_view text);

// Scans the words after the program name. Options match whole, case-sensitive words; an option with
// a value takes the next word unchanged when there is one; other words are skipped; later wins.
// --help and --version are flags like --cpu: a word taken as an option's value is only a value.
void scan_command_line(Settings& settings, std::span<const std::string_view> words);

// Returns the variable's value when it is set (possibly empty), nothing when it is not.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;
EnvironmentLookup process_environment();

// Applies the TREVALO_* variables in their order (a set variable counts even when empty).
void apply_environment(Settings& settings, const EnvironmentLookup& lookup);

// A thread count below 1 becomes 1 (whisper.cpp has no meaning for 0 or fewer threads); an upload
// or spool limit below 1 MiB (or absurdly large) becomes its default.
void finalise(Settings& settings);

// Only these exact names are loopback: "127.0.0.1", "::1", "localhost" (no name resolution).
bool is_loopback_host(std::string_view host);

// One answer of POST /inference as --help shows it (the server sends it on one line): the stand-in
// test model's answer to an 11 s upload, language "auto".
inline constexpr const char* kSampleAnswer =
    R"(  {"backend":"whispercpp-cpu","detected_language":"en","language":"en",
   "segments":[{"end":1.0,"id":0,"start":0.0,"text":" Hello, world","words":[
     {"anchor":0.5,"end":0.62,"probability":1.0,"start":0.5,"word":"Hello,"},
     {"anchor":0.78,"end":0.78,"probability":1.0,"start":0.62,"word":"world"}]}],
   "timing":{"audio_s":11.0,"elapsed_s":0.79,"rtf":0.072}}
)";

// The text of --help: the options with their defaults (`defaults`: default_settings of this
// machine), the environment variables, the routes and the exit statuses. Ends with a line end.
std::string usage_text(const Settings& defaults);

// The "boot: ..." line's message (without the log prefix).
std::string boot_message(const Settings& settings);

}  // namespace sibilo
