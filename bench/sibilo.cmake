# sibilo's request latency against whisper.cpp's own CLI on the same model, audio and threads
# (a whole-program comparison).
if(TARGET sibilo AND TARGET sibilo_whisper_cli)
  add_executable(bench_sibilo ${CMAKE_CURRENT_LIST_DIR}/sibilo_bench.cpp
                 ${CMAKE_SOURCE_DIR}/tests/sibilo/server_process.cpp)
  target_include_directories(bench_sibilo PRIVATE ${CMAKE_SOURCE_DIR}/tests/sibilo)
  target_link_libraries(bench_sibilo PRIVATE PkgConfig::SIBILO_HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(bench_sibilo PRIVATE
    SIBILO_BINARY="$<TARGET_FILE:sibilo>"
    WHISPER_CLI_BINARY="$<TARGET_FILE:sibilo_whisper_cli>"
    SKYLUME_SHARED_FIXTURES="${SKYLUME_SHARED_FIXTURES}"
    SIBILO_MODEL_GENERATOR="${CMAKE_SOURCE_DIR}/tests/sibilo/make_whisper_model.py")
  set_target_properties(bench_sibilo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(bench_sibilo sibilo sibilo_whisper_cli)
endif()
