// libavfilter opened at run time: the process's table is complete and loaded once, a library that is
// missing, lacks a function or carries another major version is refused with a reason that names
// it; the tempo change never opens it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compositor/src/export/avfilter_library.hpp"
#include "compositor/src/export/tempo.hpp"
#include "tests/support/media_process.hpp"

extern "C" {
#include <libavutil/version.h>
}

namespace {

namespace fs = std::filesystem;

TEST(AvfilterLibrary, ProcessTableIsCompleteOfTheHeadersVersionAndLoadedOnce) {
  const auto& library = skylume::avfilter_library();
  ASSERT_TRUE(library.has_value()) << library.error().text();
  const skylume::AvfilterLibrary& t = *library;
  const std::vector<std::pair<const char*, const void*>> entries = {
      {"avfilter_version", reinterpret_cast<const void*>(t.avfilter_version)},
      {"avfilter_get_by_name", reinterpret_cast<const void*>(t.avfilter_get_by_name)},
      {"avfilter_graph_alloc", reinterpret_cast<const void*>(t.avfilter_graph_alloc)},
      {"avfilter_graph_alloc_filter", reinterpret_cast<const void*>(t.avfilter_graph_alloc_filter)},
      {"avfilter_init_str", reinterpret_cast<const void*>(t.avfilter_init_str)},
      {"avfilter_link", reinterpret_cast<const void*>(t.avfilter_link)},
      {"avfilter_graph_config", reinterpret_cast<const void*>(t.avfilter_graph_config)},
      {"avfilter_graph_free", reinterpret_cast<const void*>(t.avfilter_graph_free)},
      {"av_buffersrc_add_frame", reinterpret_cast<const void*>(t.av_buffersrc_add_frame)},
      {"av_buffersink_get_frame", reinterpret_cast<const void*>(t.av_buffersink_get_frame)},
  };
  // Every field of the table is in the list above.
  EXPECT_EQ(sizeof(skylume::AvfilterLibrary), entries.size() * sizeof(void*));
  for (const auto& [name, address] : entries) EXPECT_NE(address, nullptr) << name;
  EXPECT_EQ(AV_VERSION_MAJOR(t.avfilter_version()), LIBAVFILTER_VERSION_MAJOR);
  EXPECT_NE(t.avfilter_get_by_name("atempo"), nullptr);
  EXPECT_EQ(skylume::avfilter_soname(), "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR));

  // Later calls return the same table, and opening the soname again reaches the same library.
  EXPECT_EQ(&skylume::avfilter_library(), &library);
  const auto again = skylume::load_avfilter_library(skylume::avfilter_soname());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->avfilter_graph_alloc, t.avfilter_graph_alloc);
}

TEST(AvfilterLibrary, RefusesAMissingIncompleteOrForeignLibraryNamingWhy) {
  const std::string libavutil = "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
  struct Case {
    std::string soname;
    std::vector<std::string> said;  // parts of the error's text
  };
  const Case cases[] = {
      {"libavfilter.so.999", {"libavfilter.so.999 introuvable : ", "cannot open shared object file"}},
      // A real library without the functions: the first one looked up is named.
      {libavutil, {libavutil + " inutilisable : symbole avfilter_version absent : ", "undefined symbol"}},
      {STAND_IN_AVFILTER,
       {std::string(STAND_IN_AVFILTER) + " inutilisable : version majeure " +
        std::to_string(LIBAVFILTER_VERSION_MAJOR + 1) + ", " + std::to_string(LIBAVFILTER_VERSION_MAJOR) +
        " attendue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    const auto loaded = skylume::load_avfilter_library(c.soname);
    ASSERT_FALSE(loaded.has_value());
    const std::string text = loaded.error().text();
    for (const std::string& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << text;
  }
  // A refused library leaves the process's table as it was.
  EXPECT_TRUE(skylume::avfilter_library().has_value());
}

// The tempo change in a process whose libavfilter is the stand-in: it never opens the library,
// for copies or stretches on any thread, and prints nothing.
TEST(AvfilterLibrary, TempoChangeNeverOpensTheLibrary) {
  const fs::path dir = test_support::temp_dir() / "stand-in-avfilter";
  fs::create_directories(dir);
  fs::copy_file(STAND_IN_AVFILTER, dir / skylume::avfilter_soname(), fs::copy_options::overwrite_existing);
  std::string printed;
  const int status = test_support::run({"env", "LD_LIBRARY_PATH=" + dir.string(), TEMPO_WITHOUT_AVFILTER},
                                       &printed, test_support::Stderr::capture);
  EXPECT_EQ(status, 0) << printed;
  EXPECT_EQ(printed, "copies: library not opened\nstretches: library not opened\nsame 4 of 4\n");
}

}  // namespace
