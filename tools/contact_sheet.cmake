# contact_sheet: draws every layer-shader mode once into one PNG, to be looked at.
if(TARGET skylume_frame)
  add_executable(contact_sheet ${CMAKE_CURRENT_LIST_DIR}/contact_sheet.cpp)
  target_link_libraries(contact_sheet PRIVATE skylume_frame platform_image)
endif()
