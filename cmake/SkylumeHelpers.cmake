# Files the tests cannot make from the project's own sources (a real voice-activity model); tests
# that need them skip with a message when the folder is absent.
set(SKYLUME_SHARED_FIXTURES "${CMAKE_SOURCE_DIR}/../shared/fixtures" CACHE PATH
    "Folder of the test fixtures that are not made from the project's sources")

# skylume_test(NAME name AREA area SOURCES ... LIBS ...)
#   One GoogleTest executable, registered with ctest; every test it holds carries the area label so
#   that an area can be run alone (ctest -L area).
function(skylume_test)
  cmake_parse_arguments(T "" "NAME;AREA" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    SKYLUME_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    SKYLUME_SHARED_FIXTURES="${SKYLUME_SHARED_FIXTURES}")
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS ${T_AREA} DISCOVERY_TIMEOUT 60)
endfunction()

# skylume_is_pure(area out_var): whether an area is built in the sanitizer pass.
function(skylume_is_pure area out)
  if(area IN_LIST SKYLUME_PURE_AREAS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
