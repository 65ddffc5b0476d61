# gpu_probe: prints the backend probe's answer and the renderer the fallback gives.
if(TARGET skylume_frame)
  add_executable(gpu_probe ${CMAKE_CURRENT_LIST_DIR}/gpu_probe.cpp)
  target_link_libraries(gpu_probe PRIVATE skylume_frame)
endif()
