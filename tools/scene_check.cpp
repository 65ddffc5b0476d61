// scene_check: reads a scene text from a file (or standard input when no file, or "-", is given)
// and prints either the canonical dump of the Scene (exit 0) or the reader's error text (exit 1).
//
//   scene_check [file]
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "compositor/src/scene/scene.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: scene_check [file]\n");
    return 2;
  }
  std::string text;
  if (argc == 2 && std::string(argv[1]) != "-") {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "scene_check: cannot open %s\n", argv[1]);
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  auto scene = skylume::parse_scene_json(text);
  if (!scene) {
    std::cout << scene.error().text() << "\n";
    return 1;
  }
  std::cout << skylume::dump_scene(*scene);
  return 0;
}
