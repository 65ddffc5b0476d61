# Frame placement geometry, orbit camera, device body mesh and cursor motion. Pure: no GPU, media
# or display.
add_library(skylume_geometry STATIC
  ${CMAKE_CURRENT_LIST_DIR}/frame_geometry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/orbit_camera.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_mesh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursor_motion.cpp)
target_include_directories(skylume_geometry PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_geometry PUBLIC skylume_timeline skylume_scene platform_error)
