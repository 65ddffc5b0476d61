# The GPU device, the compositor's construction, render targets, read-back, NV12 output, scene
# slot and configurations, and the embedded GLSL shaders (validated at build time).
if(NOT SKYLUME_PURE_ONLY)
  find_program(SKYLUME_GLSLANG glslangValidator REQUIRED)
  set(skylume_shader_dir ${CMAKE_CURRENT_LIST_DIR}/../shaders)
  file(GLOB skylume_shader_sources CONFIGURE_DEPENDS ${skylume_shader_dir}/*.glsl)
  file(GLOB skylume_shader_includes CONFIGURE_DEPENDS ${skylume_shader_dir}/*.inc)
  list(SORT skylume_shader_sources)
  # Each shader is expanded (its #include lines replaced), validated, then embedded as expanded.
  set(skylume_shader_expanded)
  foreach(source ${skylume_shader_sources})
    get_filename_component(name ${source} NAME_WE)
    if(name MATCHES "_vs$")
      set(stage vert)
    else()
      set(stage frag)
    endif()
    set(expanded ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.glsl)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/shaders/${name}.checked)
    add_custom_command(
      OUTPUT ${expanded} ${stamp}
      COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${expanded} -P ${skylume_shader_dir}/expand_shader.cmake
      COMMAND ${SKYLUME_GLSLANG} -S ${stage} ${expanded}
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${source} ${skylume_shader_includes} ${skylume_shader_dir}/expand_shader.cmake
      COMMENT "Validating ${name}"
      VERBATIM)
    list(APPEND skylume_shader_expanded ${expanded})
  endforeach()
  string(REPLACE ";" "|" skylume_shader_list "${skylume_shader_expanded}")
  set(skylume_shader_cpp ${CMAKE_CURRENT_BINARY_DIR}/shaders/shaders_embedded.cpp)
  add_custom_command(
    OUTPUT ${skylume_shader_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${skylume_shader_cpp} "-DSOURCES=${skylume_shader_list}"
            -P ${skylume_shader_dir}/embed_shaders.cmake
    DEPENDS ${skylume_shader_expanded} ${skylume_shader_dir}/embed_shaders.cmake
    COMMENT "Embedding shaders"
    VERBATIM)
  add_library(skylume_shaders STATIC ${skylume_shader_cpp})
  target_include_directories(skylume_shaders PUBLIC ${CMAKE_SOURCE_DIR})

  add_library(skylume_compositor STATIC
    ${CMAKE_CURRENT_LIST_DIR}/gpu_device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compositor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compositor_targets.cpp
    ${CMAKE_CURRENT_LIST_DIR}/compositor_scene.cpp)
  target_include_directories(skylume_compositor PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(skylume_compositor PUBLIC platform_gpu platform_error skylume_scene
                        skylume_timeline skylume_shaders)
endif()
