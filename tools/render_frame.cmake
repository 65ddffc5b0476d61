# render_frame: renders one frame of a scene from a video file or a raw NV12 frame to a PNG.
if(TARGET skylume_composition AND TARGET skylume_decoder)
  add_executable(render_frame ${CMAKE_CURRENT_LIST_DIR}/render_frame.cpp)
  target_link_libraries(render_frame PRIVATE skylume_composition skylume_decoder platform_image)
endif()
