# Cursor smoothing of a long track, and the per-frame placement and cursor evaluation.
add_executable(bench_geometry ${CMAKE_CURRENT_LIST_DIR}/geometry_bench.cpp)
target_link_libraries(bench_geometry PRIVATE skylume_timeline benchmark::benchmark)
