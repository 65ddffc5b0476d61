# The cursor's cost in render_frame at 1920 x 1080: the built-in cursor, its 8-sample motion blur
# and the sculpted cursor, each as extra milliseconds over the same frame without a cursor.
if(TARGET skylume_frame)
  add_executable(bench_cursor ${CMAKE_CURRENT_LIST_DIR}/cursor_bench.cpp)
  target_link_libraries(bench_cursor PRIVATE skylume_frame platform_image bench_support test_gpu_pictures)
  set_target_properties(bench_cursor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
