# The program's modules, one folder of src/ each, whose CMakeLists.txt
# declares it with kestrune_module; each comes after the modules it uses.
# The main tree and the fuzz tree (fuzz/) both build them from here.
set(KESTRUNE_MODULES sys image store engine cdi doctor cli)
get_filename_component(KESTRUNE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# kestrune_module(NAME [DEPS lib...]): every *.cpp of the current folder but the
# *_test.cpp files forms the static library NAME; the *_test.cpp files form the
# unit-test binary NAME_test, registered with CTest, when KESTRUNE_TESTS is on.
function(kestrune_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${lib_sources})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(KESTRUNE_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE ${name} GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${name}_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# kestrune_add_modules(): every module, built in BINARY_DIR/src/MODULE.
function(kestrune_add_modules)
  foreach(module ${KESTRUNE_MODULES})
    add_subdirectory(${KESTRUNE_ROOT}/src/${module} ${CMAKE_BINARY_DIR}/src/${module})
  endforeach()
endfunction()
