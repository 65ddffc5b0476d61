#include "upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <httplib.h>

#include "guarded_server.hpp"
#include "log.hpp"

namespace sibilo {

namespace {

std::atomic<uint64_t> request_counter{0};

// The folder the standard library's temp_directory_path looks at: the first of these variables
// that is set, else /tmp.
std::string temporary_folder_name() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return "/tmp";
}

// "trevalo-stt-<steady ns>-<request number>.wav" in the temporary directory (TMPDIR), or why there
// is no usable temporary directory.
std::string upload_path(std::optional<SpoolFailure>& failure) {
  const uint64_t id = request_counter.fetch_add(1);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) {
    log_line("no temporary directory: " + ec.message());
    failure = SpoolFailure{temporary_folder_name(), ec.value()};
    return {};
  }
  return (dir / ("trevalo-stt-" + std::to_string(ns) + "-" + std::to_string(id) + ".wav")).string();
}

// Creates the file exclusively and removes its name at once; the stream is open for reading and
// writing. Null, with `failure` set, when it could not be created.
UniqueFile create_unnamed(const std::string& path, std::optional<SpoolFailure>& failure) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    log_line("cannot create " + path + ": " + std::system_category().message(error));
    failure = SpoolFailure{std::filesystem::path(path).parent_path().string(), error};
    return nullptr;
  }
  ::unlink(path.c_str());
  std::FILE* file = ::fdopen(fd, "w+b");
  if (file == nullptr) {
    failure = SpoolFailure{std::filesystem::path(path).parent_path().string(), errno};
    ::close(fd);
  }
  return UniqueFile(file);
}

std::optional<uint64_t> declared_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  return std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10);
}

// The spool file could not take the upload's bytes: the partial file goes.
void spool_failed(ReceivedUpload& upload, int error) {
  log_line("cannot store the upload in " + upload.file_name + ": " + std::system_category().message(error));
  upload.spool_failure = SpoolFailure{std::filesystem::path(upload.file_name).parent_path().string(), error};
  upload.file.reset();
}

}  // namespace

ReceivedUpload receive_upload(const httplib::Request& request, const httplib::ContentReader& reader,
                              uint64_t max_bytes, SpoolBudget& spool, ReceivingPlaces::Place* place) {
  ReceivedUpload upload;
  start_body_deadline();
  upload.too_large = declared_too_large(request, max_bytes);
  if (upload.too_large) return upload;
  if (!request.is_multipart_form_data()) {
    drain_body(request, reader);
    upload.complete = true;
    return upload;
  }
  // The body's bytes are claimed as they arrive (a little more than its file part), before they
  // are stored; one that declares more than the whole bound is refused before any is read.
  upload.spool_claim = SpoolBudget::Claim(spool);
  if (!upload.spool_claim.fits(declared_length(request).value_or(0))) {
    upload.larger_than_spool = true;
    return upload;
  }
  // Room for the bytes so far, made (when the bound is full) by an upload behind pace giving way.
  const auto claim = [&](uint64_t total) {
    if (place != nullptr) return place->claim_to(upload.spool_claim, total);
    return upload.spool_claim.grow_to(total);
  };

  enum class Part { kOther, kFile, kLanguage };
  Part part = Part::kOther;
  bool file_seen = false;
  bool language_seen = false;
  uint64_t received = 0;
  const bool read = reader(
      [&](const httplib::MultipartFormData& header) {
        part = Part::kOther;
        if (header.name == "file" && !file_seen) {
          file_seen = true;
          upload.has_file = true;
          part = Part::kFile;
          upload.file_name = upload_path(upload.spool_failure);
          if (!upload.spool_failure) upload.file = create_unnamed(upload.file_name, upload.spool_failure);
          if (upload.spool_failure) return false;  // the rest is not read: the answer goes out at once
        } else if (header.name == "language" && !language_seen) {
          language_seen = true;
          upload.language.emplace();
          part = Part::kLanguage;
        }
        return true;
      },
      [&](const char* data, size_t size) {
        note_body_bytes(size);
        if (place != nullptr) place->note_bytes(size);
        received += size;
        if (received > max_bytes) {
          upload.too_large = true;
          upload.file.reset();  // the partial upload goes; its name was never kept
          return false;         // the rest is not read: the answer goes out at once
        }
        if (!claim(received)) {
          if (!upload.spool_claim.fits(received)) {
            upload.larger_than_spool = true;
          } else if (place == nullptr || !place->yielded()) {
            upload.over_spool_bound = true;
          }
          upload.file.reset();
          return false;
        }
        if (part == Part::kFile && upload.file) {
          // The stream's buffer may hold a failed write back until it is flushed: checked below.
          if (std::fwrite(data, 1, size, upload.file.get()) != size) {
            spool_failed(upload, errno);
            return false;
          }
        } else if (part == Part::kLanguage) {
          std::string& text = *upload.language;
          const size_t room = kLanguagePartKeep - std::min(text.size(), kLanguagePartKeep);
          text.append(data, std::min(size, room));
          if (size > room) upload.language_cut = true;
        }
        return true;
      });
  upload.complete = read && !upload.spool_failure;
  if (upload.file && upload.complete) {
    if (std::fflush(upload.file.get()) != 0) {
      spool_failed(upload, errno);
      upload.complete = false;
    } else {
      std::rewind(upload.file.get());
    }
  }
  if (!upload.complete) {
    // Nothing of an incomplete upload is used: its file and its share go now, before its
    // receiving place, so that an upload waiting for either finds both free.
    upload.file.reset();
    upload.spool_claim.release();
  }
  return upload;
}

bool declared_too_large(const httplib::Request& request, uint64_t max_bytes) {
  return declared_length(request).value_or(0) > max_bytes;
}

void drain_body(const httplib::Request& request, const httplib::ContentReader& reader) {
  start_body_deadline();
  const auto drop = [](const char*, size_t size) {
    note_body_bytes(size);
    return true;
  };
  if (request.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; }, drop);
  } else {
    reader(drop);
  }
}

}  // namespace sibilo
