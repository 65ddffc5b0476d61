# Scene reading and narrowing.
add_executable(bench_scene ${CMAKE_CURRENT_LIST_DIR}/scene_bench.cpp)
target_link_libraries(bench_scene PRIVATE skylume_scene benchmark::benchmark)
