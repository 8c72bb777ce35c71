# The sandbox's first program (src/engine/start/start.cpp) is built at build
# time, freestanding and static, and embedded in the engine as bytes: it runs
# inside whatever image the user chose, so it needs nothing of it, and the
# engine hands it to bwrap as a descriptor.
#
# kestrune_start_program(TARGET SOURCE_DIR): builds the program with the
# compiler alone (none of the tree's flags: no sanitizer, no start files, no
# C library) and gives TARGET the generated engine/start_program.inc.
function(kestrune_start_program target src)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(program ${dir}/engine/start_program)
  set(out ${dir}/engine/start_program.inc)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/engine
                     COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -Os -Wall -Wextra -Werror -static -nostdlib
                             -nostartfiles -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                             -fno-unwind-tables -fno-stack-protector -fcf-protection=none -fno-pie
                             -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-n -s
                             -o ${program} ${src}/engine/start/start.cpp
                     COMMAND ${CMAKE_COMMAND} -DIN=${program} -DOUT=${out} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     DEPENDS ${src}/engine/start/start.cpp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     COMMENT "Building the sandbox's start program"
                     VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
  if(TARGET ${target}_test)
    # The unit tests run the program as the target's CPU would: under the
    # emulator of a cross build (cmake/aarch64-linux-gnu.cmake), if any.
    target_compile_definitions(${target}_test PRIVATE KESTRUNE_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
endfunction()
