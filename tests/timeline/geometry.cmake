# Frame placement, orbit camera, device body and cursor motion.
skylume_test(NAME geometry_tests AREA timeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_geometry_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/cursor_motion_test.cpp
  LIBS skylume_timeline)
