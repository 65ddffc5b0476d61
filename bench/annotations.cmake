# render_frame at 1920 x 1080 with 10 text and 2 blur annotations against the same frame without
# annotations: the first frame (texts rasterised) and the steady frames (textures cached).
if(TARGET skylume_frame)
  add_executable(bench_annotations ${CMAKE_CURRENT_LIST_DIR}/annotations_bench.cpp)
  target_link_libraries(bench_annotations PRIVATE skylume_frame bench_support test_gpu_pictures)
  set_target_properties(bench_annotations PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
