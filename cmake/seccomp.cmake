# The sandbox's system-call filter is made at build time by
# src/engine/filter/make_filter.cpp with libseccomp and embedded in the
# engine as bytes, so the binary needs no libseccomp when it runs.
#
# kestrune_seccomp_filter(TARGET SOURCE_DIR): builds the generator, runs it
# for the CPU the tree is built for (CMAKE_SYSTEM_PROCESSOR), and gives
# TARGET the generated engine/seccomp_filter.inc.
#
# The generator runs on the build host, so a cross build compiles it with
# the host's compiler (KESTRUNE_HOST_CXX, c++ by default) against the host's
# libseccomp, rather than with the target's toolchain.
function(kestrune_seccomp_filter target src)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(out ${dir}/engine/seccomp_filter.inc)
  if(CMAKE_CROSSCOMPILING)
    find_program(KESTRUNE_HOST_CXX NAMES c++ g++ NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    set(generator ${CMAKE_BINARY_DIR}/host/make_filter)
    add_custom_command(OUTPUT ${generator}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/host
                       COMMAND ${KESTRUNE_HOST_CXX} -std=c++2b -O2 -Wall -Wextra -Werror -o ${generator}
                               ${src}/engine/filter/make_filter.cpp -lseccomp
                       DEPENDS ${src}/engine/filter/make_filter.cpp
                       COMMENT "Building the filter's generator for the build host"
                       VERBATIM)
  else()
    find_path(SECCOMP_INCLUDE_DIR seccomp.h REQUIRED)
    find_library(SECCOMP_LIBRARY seccomp REQUIRED)
    add_executable(make_filter ${src}/engine/filter/make_filter.cpp)
    target_include_directories(make_filter PRIVATE ${SECCOMP_INCLUDE_DIR})
    target_link_libraries(make_filter PRIVATE ${SECCOMP_LIBRARY})
    set(generator make_filter)
  endif()
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/engine
                     COMMAND ${generator} ${CMAKE_SYSTEM_PROCESSOR} ${out}
                     DEPENDS ${generator}
                     COMMENT "Generating the sandbox's system-call filter for ${CMAKE_SYSTEM_PROCESSOR}"
                     VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
