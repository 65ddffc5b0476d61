# Stream copy of a recording into a seekable Matroska file (remuxSeekable).
if(NOT SKYLUME_PURE_ONLY)
  pkg_check_modules(SKYLUME_REMUX_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)

  add_library(skylume_remux STATIC ${CMAKE_CURRENT_LIST_DIR}/remux.cpp)
  target_include_directories(skylume_remux PUBLIC ${CMAKE_SOURCE_DIR})
  # skylume_decoder holds the format-context accessors.
  target_link_libraries(skylume_remux PUBLIC platform_error skylume_decoder PkgConfig::SKYLUME_REMUX_AV)
endif()
