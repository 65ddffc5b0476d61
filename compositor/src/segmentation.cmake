# Person segmentation (ONNX Runtime loaded at run time with dlopen; nothing of it is linked).
add_library(skylume_segmentation STATIC
  ${CMAKE_CURRENT_LIST_DIR}/segmentation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ort_runtime.cpp)
target_include_directories(skylume_segmentation PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(skylume_segmentation PUBLIC platform_error ${CMAKE_DL_LIBS})
