# Audio decoding to 48 kHz stereo planar float, the integrated loudness and its per-file cache.
# FFmpeg only (no GPU, display or Node), so it is also built in the sanitizer pass; there the
# FFmpeg status check is compiled in here, since the decoder library is not part of that build.
pkg_check_modules(SKYLUME_AUDIO_AV REQUIRED IMPORTED_TARGET
                  libavformat libavcodec libavutil libswresample)
pkg_check_modules(SKYLUME_AUDIO_FMT REQUIRED IMPORTED_TARGET fmt)

add_library(skylume_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/audio_decode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loudness.cpp)
target_include_directories(skylume_audio PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_audio PUBLIC platform_error PkgConfig::SKYLUME_AUDIO_AV Threads::Threads
                      PRIVATE PkgConfig::SKYLUME_AUDIO_FMT)
if(SKYLUME_PURE_ONLY)
  target_sources(skylume_audio PRIVATE ${CMAKE_CURRENT_LIST_DIR}/av_check.cpp)
else()
  target_link_libraries(skylume_audio PUBLIC skylume_decoder)
endif()
