# Cursor track loading (against nlohmann-json parsing the same file) and zoom and layout evaluation.
add_executable(bench_timeline ${CMAKE_CURRENT_LIST_DIR}/timeline_bench.cpp)
target_link_libraries(bench_timeline PRIVATE skylume_timeline benchmark::benchmark)
set_target_properties(bench_timeline PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
