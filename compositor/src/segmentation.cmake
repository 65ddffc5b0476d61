# Person segmentation (ONNX Runtime loaded at run time).
add_library(skylume_segmentation STATIC ${CMAKE_CURRENT_LIST_DIR}/segmentation.cpp)
target_include_directories(skylume_segmentation PUBLIC ${CMAKE_SOURCE_DIR})
