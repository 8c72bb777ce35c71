# The sandbox's freestanding programs are built at build time, static, with
# no C library and no start files, and embedded in the engine as bytes: the
# start program (src/engine/start/start.cpp), which runs inside whatever
# image the user chose, so it needs nothing of it, and the holder of a Slurm
# job step's sandbox (src/engine/hold/hold.cpp). The engine hands them to
# bwrap as descriptors. What they need of the CPU is in
# src/engine/freestanding.h.
#
# kestrune_freestanding_program(TARGET SOURCE_DIR NAME SOURCE COMMENT):
# builds SOURCE (below SOURCE_DIR) with the compiler alone (none of the
# tree's flags: no sanitizer, no start files, no C library) and gives TARGET
# the generated engine/NAME.inc.
function(kestrune_freestanding_program target src name source comment)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(program ${dir}/engine/${name})
  set(out ${dir}/engine/${name}.inc)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/engine
                     COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -Os -Wall -Wextra -Werror -static -nostdlib
                             -nostartfiles -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                             -fno-unwind-tables -fno-stack-protector -fcf-protection=none -fno-pie
                             -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-n -s -I${src}
                             -o ${program} ${src}/${source}
                     COMMAND ${CMAKE_COMMAND} -DIN=${program} -DOUT=${out} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     DEPENDS ${src}/${source} ${src}/engine/freestanding.h
                             ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     COMMENT ${comment}
                     VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# kestrune_start_program(TARGET SOURCE_DIR): both programs for TARGET, the
# engine; its unit tests run the start program as the target's CPU would:
# under the emulator of a cross build (cmake/aarch64-linux-gnu.cmake), if any.
function(kestrune_start_program target src)
  kestrune_freestanding_program(${target} ${src} start_program engine/start/start.cpp
                                "Building the sandbox's start program")
  kestrune_freestanding_program(${target} ${src} hold_program engine/hold/hold.cpp
                                "Building the step sandbox's holder")
  if(TARGET ${target}_test)
    target_compile_definitions(${target}_test PRIVATE KESTRUNE_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endfunction()
