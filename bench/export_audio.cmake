# Export audio: tempo fitting of 60 s of stereo by 1.5 through the "atempo" chain and through WSOLA,
# against `ffmpeg -af atempo=1.5` on the same input.
if(TARGET skylume_export_audio)
  add_executable(bench_export_audio ${CMAKE_CURRENT_LIST_DIR}/export_audio_bench.cpp)
  target_link_libraries(bench_export_audio PRIVATE skylume_export_audio bench_support benchmark::benchmark)
  set_target_properties(bench_export_audio PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
