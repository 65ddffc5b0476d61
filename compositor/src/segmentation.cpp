#include "segmentation.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace skylume {

bool segmentation_runtime_present() {
  const char* path = std::getenv("ORT_DYLIB_PATH");
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  return ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace skylume
