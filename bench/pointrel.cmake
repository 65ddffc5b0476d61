# pointrel's sampling period and CPU use under Xvfb against an xdotool loop (a whole-program run).
if(TARGET pointrel)
  add_executable(bench_pointrel ${CMAKE_CURRENT_LIST_DIR}/pointrel_bench.cpp
                 ${CMAKE_SOURCE_DIR}/tests/pointrel/process.cpp)
  target_include_directories(bench_pointrel PRIVATE ${CMAKE_SOURCE_DIR}/tests/pointrel)
  target_compile_definitions(bench_pointrel PRIVATE POINTREL_EXE="$<TARGET_FILE:pointrel>")
  set_target_properties(bench_pointrel PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(bench_pointrel pointrel)
endif()
