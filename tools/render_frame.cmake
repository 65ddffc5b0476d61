# render_frame: renders one frame of a scene from a video file or a raw NV12 frame to a PNG.
if(TARGET skylume_frame AND TARGET skylume_media AND TARGET skylume_live)
  add_executable(render_frame ${CMAKE_CURRENT_LIST_DIR}/render_frame.cpp)
  target_link_libraries(render_frame PRIVATE skylume_live skylume_frame platform_image)
endif()
