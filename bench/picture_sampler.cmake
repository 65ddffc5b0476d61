# The CPU picture sampler over a whole 1080p frame, beside swscale's bilinear resize for scale.
if(TARGET skylume_media)
  add_executable(bench_picture_sampler ${CMAKE_CURRENT_LIST_DIR}/picture_sampler_bench.cpp)
  target_link_libraries(bench_picture_sampler PRIVATE skylume_media benchmark::benchmark)
  set_target_properties(bench_picture_sampler PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
