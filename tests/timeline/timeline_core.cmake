# Cursor track, speed segments, zoom camera, auto-focus, layout regions, crops and colours.
skylume_test(NAME timeline_core_tests AREA timeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cursor_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/color_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/speed_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zoom_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/layout_regions_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/autofocus_test.cpp
  LIBS skylume_timeline)
