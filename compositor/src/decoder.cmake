# Video decoding, the FFmpeg status check, the format-context accessors and the AAC track.
if(NOT SKYLUME_PURE_ONLY)
  pkg_check_modules(SKYLUME_DECODER_AV REQUIRED IMPORTED_TARGET
                    libavformat libavcodec libavutil libswscale)
  pkg_check_modules(SKYLUME_DECODER_FMT REQUIRED IMPORTED_TARGET fmt)

  add_library(skylume_decoder STATIC
    ${CMAKE_CURRENT_LIST_DIR}/av_check.cpp
    ${CMAKE_CURRENT_LIST_DIR}/format_access.cpp
    ${CMAKE_CURRENT_LIST_DIR}/aac_stream.cpp)
  target_include_directories(skylume_decoder PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(skylume_decoder PUBLIC platform_error PkgConfig::SKYLUME_DECODER_AV
                        PRIVATE PkgConfig::SKYLUME_DECODER_FMT)
  # The video decoder uploads into the GPU layer's textures.
  if(TARGET platform_gpu)
    target_sources(skylume_decoder PRIVATE ${CMAKE_CURRENT_LIST_DIR}/video_decoder.cpp)
    target_link_libraries(skylume_decoder PUBLIC platform_gpu)
  endif()
endif()
