# Integrated loudness of a long recording against ffmpeg's ebur128 filter.
if(TARGET skylume_media)
  add_executable(bench_loudness ${CMAKE_CURRENT_LIST_DIR}/loudness_bench.cpp)
  target_link_libraries(bench_loudness PRIVATE skylume_media bench_support)
  target_include_directories(bench_loudness PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(bench_loudness PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
