# Loudness and export sound of recordings whose sound clock jumps far, against ffmpeg.
if(TARGET skylume_media)
  add_executable(bench_audio_gap ${CMAKE_CURRENT_LIST_DIR}/audio_gap_bench.cpp)
  target_link_libraries(bench_audio_gap PRIVATE skylume_media bench_support)
  target_include_directories(bench_audio_gap PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(bench_audio_gap PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
