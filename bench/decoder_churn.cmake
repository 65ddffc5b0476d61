# Video decoder churn: RSS and threads while preview sources are opened and closed for a while,
# with the preview's capped decoding threads against FFmpeg's automatic count.
if(TARGET skylume_media AND TARGET platform_gpu)
  add_executable(bench_decoder_churn ${CMAKE_CURRENT_LIST_DIR}/decoder_churn_bench.cpp)
  target_link_libraries(bench_decoder_churn PRIVATE skylume_media bench_support Threads::Threads)
  set_target_properties(bench_decoder_churn PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
