# The live preview loop on the real device and decoders: published frames per second while
# playing, and clip-switch times for a pool hit and a fresh open.
if(TARGET skylume_live)
  add_executable(bench_live ${CMAKE_CURRENT_LIST_DIR}/live_bench.cpp)
  target_link_libraries(bench_live PRIVATE skylume_live bench_support benchmark::benchmark)
  set_target_properties(bench_live PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
