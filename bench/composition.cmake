# render_frame at 1920 x 1080 and 1280 x 720 for a flat screen on colour, an image background with
# shadow, the blurred screen background and a tilted screen in a laptop frame with depth of field.
if(TARGET skylume_frame)
  add_executable(bench_composition ${CMAKE_CURRENT_LIST_DIR}/composition_bench.cpp)
  target_link_libraries(bench_composition PRIVATE skylume_frame platform_image
                        bench_support test_gpu_pictures benchmark::benchmark)
  set_target_properties(bench_composition PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
