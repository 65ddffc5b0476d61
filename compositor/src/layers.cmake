# Layer constants and the layer shader's mode dispatch, image textures and their cache, decoded
# frame import, the webcam background, image layers and the blur pyramid pass.
if(NOT SKYLUME_PURE_ONLY)
  add_library(skylume_layers STATIC
    ${CMAKE_CURRENT_LIST_DIR}/layer_constants.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image_textures.cpp
    ${CMAKE_CURRENT_LIST_DIR}/frame_import.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webcam_background.cpp)
  target_include_directories(skylume_layers PUBLIC ${CMAKE_SOURCE_DIR})
  if(TARGET skylume_compositor)
    target_link_libraries(skylume_layers PUBLIC skylume_compositor)
  else()
    target_link_libraries(skylume_layers PUBLIC platform_gpu)
  endif()
  target_link_libraries(skylume_layers PUBLIC skylume_timeline skylume_scene platform_image
                        platform_error)
endif()
