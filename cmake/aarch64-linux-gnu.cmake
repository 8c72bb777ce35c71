# Cross-builds for aarch64 on a Debian host of another CPU (make
# static-arm64): Debian's cross compiler (g++-aarch64-linux-gnu), and the
# libraries of Debian's arm64 packages, installed beside the host's own
# (dpkg --add-architecture arm64) in /usr/lib/aarch64-linux-gnu, where the
# compiler and CMake look for them by themselves.
#
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# What the tree builds runs under qemu-aarch64-static (qemu-user-static),
# which CMake and CTest put in front of every program of the tree they run,
# the tests and their listing among them. Only the filter's generator runs
# on the host itself (cmake/seccomp.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The host's programs, the target's libraries and headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

find_program(KESTRUNE_QEMU_AARCH64 qemu-aarch64-static)
if(KESTRUNE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUNE_QEMU_AARCH64})
endif()
