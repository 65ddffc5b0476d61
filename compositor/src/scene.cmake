# The scene document: records, reader, copies; and the look settings. Pure: no GPU, media or display.
add_library(skylume_scene STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scene.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_copy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scene_dump.cpp
  ${CMAKE_CURRENT_LIST_DIR}/render_params.cpp)
target_include_directories(skylume_scene PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_scene PUBLIC platform_json platform_error)
