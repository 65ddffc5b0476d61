# Layer shader figures: a full-canvas mode-0 quad and a mode-18 composite at 1920 x 1080, and the
# cold compile of the layer pixel shader, whole and per mode family.
if(TARGET skylume_frame)
  add_executable(bench_layers ${CMAKE_CURRENT_LIST_DIR}/layers_bench.cpp)
  target_link_libraries(bench_layers PRIVATE skylume_frame benchmark::benchmark)
  set_target_properties(bench_layers PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
