# The webcam's cost in a 1080p frame (plain and with the "blur" effect) and the segmentation
# worker's throughput against inline segmentation.
if(TARGET skylume_frame)
  add_executable(bench_webcam ${CMAKE_CURRENT_LIST_DIR}/webcam_bench.cpp)
  target_link_libraries(bench_webcam PRIVATE skylume_frame bench_support test_gpu_pictures
                        test_segmentation_models)
  set_target_properties(bench_webcam PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
