# The holder of a job step's sandbox (src/engine/hold/hold.cpp) is built like
# the start program (start.cmake): freestanding and static, with the compiler
# alone, and embedded in the engine as bytes.
#
# kestrune_hold_program(TARGET SOURCE_DIR): builds it and gives TARGET the
# generated engine/hold_program.inc.
function(kestrune_hold_program target src)
  set(dir ${CMAKE_BINARY_DIR}/generated)
  set(program ${dir}/engine/hold_program)
  set(out ${dir}/engine/hold_program.inc)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/engine
                     COMMAND ${CMAKE_CXX_COMPILER} -std=c++2b -Os -Wall -Wextra -Werror -static -nostdlib
                             -nostartfiles -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                             -fno-unwind-tables -fno-stack-protector -fcf-protection=none -fno-pie
                             -Wl,--build-id=none -Wl,-z,noexecstack -Wl,-n -s
                             -o ${program} ${src}/engine/hold/hold.cpp
                     COMMAND ${CMAKE_COMMAND} -DIN=${program} -DOUT=${out} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     DEPENDS ${src}/engine/hold/hold.cpp ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bytes.cmake
                     COMMENT "Building the step sandbox's holder"
                     VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()
