# Compositor creation (cold and warm shader cache), read-back and NV12 conversion at 1920 x 1080.
if(TARGET skylume_frame)
  add_executable(bench_compositor ${CMAKE_CURRENT_LIST_DIR}/compositor_bench.cpp)
  target_link_libraries(bench_compositor PRIVATE skylume_frame bench_support benchmark::benchmark)
  set_target_properties(bench_compositor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
