# Video decoder: decode-to-texture throughput against ffmpeg, random exact seeks, and the render
# thread's share of playback with read-ahead against without.
if(TARGET skylume_media AND TARGET platform_gpu)
  add_executable(bench_decoder ${CMAKE_CURRENT_LIST_DIR}/decoder_bench.cpp)
  target_link_libraries(bench_decoder PRIVATE skylume_media bench_support benchmark::benchmark)
  set_target_properties(bench_decoder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
