# Expands the `#include "file"` lines of one shader with the named files of its own folder, so
# that shared declarations (the Layer constants) are written once: cmake -DIN=<a.glsl>
# -DOUT=<expanded.glsl> -P expand_shader.cmake. The output is what is validated and embedded.
file(READ ${IN} text)
get_filename_component(dir ${IN} DIRECTORY)
foreach(round RANGE 8)  # includes may include, a few levels deep at most
  string(REGEX MATCH "#include \"([^\"\n]+)\"" directive "${text}")
  if(NOT directive)
    break()
  endif()
  set(included ${dir}/${CMAKE_MATCH_1})
  if(NOT EXISTS ${included})
    message(FATAL_ERROR "${IN}: ${directive}: no such file")
  endif()
  file(READ ${included} body)
  string(REPLACE "${directive}\n" "${body}" text "${text}")
endforeach()
if(text MATCHES "#include \"")
  message(FATAL_ERROR "${IN}: includes nested too deeply")
endif()
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
