# Timeline evaluation, first half: cursor track, speed segments, zoom camera, auto-focus, layout
# regions, crops, colours and data URLs. Pure: no GPU, media or display.
add_library(skylume_timeline STATIC
  ${CMAKE_CURRENT_LIST_DIR}/cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursor_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zoom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autofocus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout_regions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/color.cpp)
target_include_directories(skylume_timeline PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_timeline PUBLIC skylume_scene platform_json platform_error)
