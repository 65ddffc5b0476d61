# Frame composition: the per-frame layout evaluation (pure, no GPU) and, with the GPU, the frame
# render with its background, screen footage, shadow, device frame and depth-of-field passes.
add_library(skylume_frame_layout STATIC ${CMAKE_CURRENT_LIST_DIR}/frame_layout.cpp)
target_include_directories(skylume_frame_layout PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_frame_layout PUBLIC skylume_geometry skylume_timeline skylume_scene
                      platform_error)

if(NOT SKYLUME_PURE_ONLY)
  add_library(skylume_composition STATIC
    ${CMAKE_CURRENT_LIST_DIR}/render_frame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/background_pass.cpp
    ${CMAKE_CURRENT_LIST_DIR}/footage_pass.cpp)
  target_include_directories(skylume_composition PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(skylume_composition PUBLIC skylume_frame_layout skylume_layers
                        skylume_compositor skylume_geometry skylume_timeline skylume_scene
                        platform_gpu platform_error)
endif()
