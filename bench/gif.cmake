# GIF encoder: 120 frames at 854x480 against ffmpeg's palettegen/paletteuse and gifski, one run.
if(TARGET skylume_gif AND TARGET bench_support)
  add_executable(bench_gif ${CMAKE_CURRENT_LIST_DIR}/gif_bench.cpp)
  target_link_libraries(bench_gif PRIVATE skylume_gif bench_support Threads::Threads)
  set_target_properties(bench_gif PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
