#pragma once
// The scene texts kept beside the tests (tests/scene/data).

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_scene_data(const std::string& name) {
  std::ifstream in(std::string(SKYLUME_SOURCE_DIR) + "/tests/scene/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
