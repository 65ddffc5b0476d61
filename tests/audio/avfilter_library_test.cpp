// libavfilter opened at run time: the process's table is complete and loaded once, a library that is
// missing, lacks a function or carries another major version is refused with a reason that names
// it, and without a usable library the tempo change still stretches, by WSOLA, saying so once.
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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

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

TEST(AvfilterLibrary, TempoWithoutTheLibraryStretchesByWsolaSilently) {
  skylume::PlanarAudio slice(2, std::vector<float>(48000));
  for (std::size_t i = 0; i < slice[0].size(); ++i)
    slice[0][i] = slice[1][i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * i / 48.0));
  for (const std::uint64_t target : {24000u, 96000u, 30011u}) {
    SCOPED_TRACE(target);
    testing::internal::CaptureStderr();
    const skylume::PlanarAudio without = skylume::fit_segment_audio(slice, target, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(without.size(), 2u);
    ASSERT_EQ(without[0].size(), target);
    ASSERT_EQ(without[1].size(), target);
    // Stretched, not cut or padded: the middle carries the tone at its level, and the ends are
    // joined to the slice's own samples as on the filter path.
    double energy = 0.0;
    for (std::uint64_t i = target / 4; i < target * 3 / 4; ++i)
      energy += static_cast<double>(without[0][i]) * without[0][i];
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(target / 2)), 0.5 / std::sqrt(2.0), 0.06);
    const skylume::FittedSegment fitted = skylume::fit_segment_in_context({nullptr, &slice, nullptr}, std::nullopt, target, nullptr);
    EXPECT_EQ(fitted.audio, without);
    const std::int64_t last = static_cast<std::int64_t>(slice[0].size()) + fitted.end_shift - 1;
    EXPECT_FLOAT_EQ(without[0].front(), slice[0].front());
    if (last < static_cast<std::int64_t>(slice[0].size())) {
      EXPECT_FLOAT_EQ(without[0].back(), slice[0][static_cast<std::size_t>(last)]);
    }
    // The library's own stretch is a different one.
    EXPECT_NE(without, skylume::fit_segment_audio(slice, target));
  }
}

// The public entry point in a process whose libavfilter is the stand-in: the library is opened by
// the first stretch only; every segment, on any thread, comes out of WSOLA, and the process says
// once why.
TEST(AvfilterLibrary, ProcessWithoutUsableLibrarySaysSoOnceAndStretchesByWsola) {
  const fs::path dir = test_support::temp_dir() / "stand-in-avfilter";
  fs::create_directories(dir);
  fs::copy_file(STAND_IN_AVFILTER, dir / skylume::avfilter_soname(), fs::copy_options::overwrite_existing);
  std::string printed;
  const int status = test_support::run({"env", "LD_LIBRARY_PATH=" + dir.string(), TEMPO_WITHOUT_AVFILTER},
                                       &printed, test_support::Stderr::capture);
  EXPECT_EQ(status, 0) << printed;
  // Copies and empty slices come first and open nothing; the line comes with the first stretch.
  EXPECT_EQ(printed.find("copies: library not opened\n"), 0u) << printed;
  EXPECT_NE(printed.find("fallback 4 of 4\n"), std::string::npos) << printed;
  const std::string line = "[trevalo-compositor] atempo: libavfilter n'a pas pu être chargé (" +
                           skylume::avfilter_soname() + " inutilisable : version majeure " +
                           std::to_string(LIBAVFILTER_VERSION_MAJOR + 1) + ", " +
                           std::to_string(LIBAVFILTER_VERSION_MAJOR) +
                           " attendue), repli WSOLA pour tout changement de tempo\n";
  EXPECT_EQ(count_of(printed, line), 1u) << printed;
  EXPECT_EQ(count_of(printed, "[trevalo-compositor]"), 1u) << printed;
}

}  // namespace
