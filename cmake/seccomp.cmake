# The sandbox's system-call filter is made at build time by
# src/engine/filter/make_filter.cpp with libseccomp and embedded in the
# engine as bytes, so the binary needs no libseccomp when it runs.
#
# kestrune_seccomp_filter(TARGET SOURCE_DIR): builds the generator, runs it,
# and gives TARGET the generated engine/seccomp_filter.inc.
function(kestrune_seccomp_filter target src)
  find_path(SECCOMP_INCLUDE_DIR seccomp.h REQUIRED)
  find_library(SECCOMP_LIBRARY seccomp REQUIRED)
  add_executable(make_filter ${src}/engine/filter/make_filter.cpp)
  target_include_directories(make_filter PRIVATE ${SECCOMP_INCLUDE_DIR})
  target_link_libraries(make_filter PRIVATE ${SECCOMP_LIBRARY})
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(out ${dir}/engine/seccomp_filter.inc)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/engine
                     COMMAND make_filter ${out}
                     DEPENDS make_filter
                     COMMENT "Generating the sandbox's system-call filter")
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
