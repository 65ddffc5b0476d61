# The preview views' render loop: clip sources, the pool of recently left clips, prefetching, and
# the loop itself with its real services (GPU device, compositor, video decoders).
if(NOT SKYLUME_PURE_ONLY)
  pkg_check_modules(SKYLUME_LIVE_FMT REQUIRED IMPORTED_TARGET fmt)
  add_library(skylume_live STATIC
    ${CMAKE_CURRENT_LIST_DIR}/clip_sources.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_backend.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_render.cpp)
  target_include_directories(skylume_live PUBLIC ${CMAKE_SOURCE_DIR})
  # skylume_views is declared by skylume-napi (added after this folder).
  target_link_libraries(skylume_live PUBLIC skylume_composition skylume_compositor skylume_decoder skylume_timeline
                        skylume_geometry skylume_scene skylume_views platform_error
                        PRIVATE PkgConfig::SKYLUME_LIVE_FMT)
endif()
