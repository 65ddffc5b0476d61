# The JSON reader on a 5 MB scene-like document (a large base64 image string and many records),
# against nlohmann-json's parse of the same text.
find_package(nlohmann_json 3 REQUIRED)
add_executable(bench_json ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp)
target_link_libraries(bench_json PRIVATE platform_json benchmark::benchmark nlohmann_json::nlohmann_json)
target_include_directories(bench_json PRIVATE ${CMAKE_SOURCE_DIR})
