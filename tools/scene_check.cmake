# scene_check: prints the canonical dump of a scene text, or the reader's error.
add_executable(scene_check ${CMAKE_CURRENT_LIST_DIR}/scene_check.cpp)
target_link_libraries(scene_check PRIVATE skylume_scene)
