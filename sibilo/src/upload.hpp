#pragma once
// Receiving the multipart body of an upload: the "file" part goes straight to a temporary file,
// never held in memory, and the "language" part is kept (cut to a bounded length).
//
// The temporary file is named "trevalo-stt-<steady ns>-<request number>.wav" in the temporary
// directory, created exclusively (no symlink followed, owner only) and its name removed at once:
// only the open descriptor reaches it, so nothing is left behind however the process ends.
//
// Thread-safety: one call per request, on the request's handler thread.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "receiving_places.hpp"
#include "spool_budget.hpp"

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace sibilo {

// Longest "language" part text kept; a longer one is cut (and is then no known language).
inline constexpr size_t kLanguagePartKeep = 64;

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file != nullptr) std::fclose(file);
  }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Why an upload could not be stored: the temporary folder and the system's error number (ENOSPC
// when the folder is full, ENOENT when it is missing, EROFS or EACCES when it takes no file...).
struct SpoolFailure {
  std::string folder;
  int error = 0;
};

struct ReceivedUpload {
  bool has_file = false;      // a "file" part was present
  UniqueFile file;            // its bytes, positioned at the start; null when it could not be stored
  std::string file_name;      // the temporary file's (already removed) name, for messages
  // The file could not be created or written whole (then `file` is null and the body was not read
  // further: the caller answers at once).
  std::optional<SpoolFailure> spool_failure;
  std::optional<std::string> language;  // the first "language" part, at most kLanguagePartKeep bytes
  bool language_cut = false;  // that part was longer than what was kept
  bool too_large = false;     // the body is larger than the limit (then nothing is stored, nor read further)
  // Storing the body would take the uploads stored at once past their bound, and no upload behind
  // pace gave way in time (then nothing is stored, nor read further).
  bool over_spool_bound = false;
  // The body alone (by its Content-Length, or once more arrived) is larger than the spool bound:
  // it can never be stored (then nothing is stored, nor read further).
  bool larger_than_spool = false;
  // This upload's share of the spool bound; give it back once `file` is closed.
  SpoolBudget::Claim spool_claim;
  // The whole body was read and was well-formed. When it is not, `file` is closed and the share
  // given back already.
  bool complete = false;
};

// Whether the request's Content-Length is over `max_bytes`.
bool declared_too_large(const httplib::Request& request, uint64_t max_bytes);

// Reads the request body through `reader` (a streaming route), storing what is described above.
// A body over `max_bytes` (by its Content-Length, or once more arrived), one that `spool` cannot
// take (its bytes are claimed as they arrive; through `place` when given, so that an upload behind
// pace gives way when the bound is full), or one whose file part cannot be stored, is not read
// further and nothing of it is kept: the caller answers at once and leaves the rest unread
// (answer_without_body). Reports progress to the connection's request deadline. `place` (when
// given) is told of every byte received.
ReceivedUpload receive_upload(const httplib::Request& request, const httplib::ContentReader& reader,
                              uint64_t max_bytes, SpoolBudget& spool, ReceivingPlaces::Place* place = nullptr);

// Reads the rest of the body and drops it (answers that do not look at the upload).
void drain_body(const httplib::Request& request, const httplib::ContentReader& reader);

}  // namespace sibilo
