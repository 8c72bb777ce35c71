// The sandbox's system-call filter, made at build time (filter/make_filter.cpp)
// and handed to bwrap through a pipe.
#include <string_view>

#include "engine/internal.h"
#include "sys/fd.h"

namespace engine {
namespace {

constexpr unsigned char filterProgram[] = {
#include "engine/seccomp_filter.inc"
};

// A pipe's capacity can shrink to one page when the user holds many pipes;
// the whole program must fit, or writing it before bwrap reads would block.
static_assert(sizeof filterProgram <= 4096);

}  // namespace

std::string_view seccompFilter() { return {reinterpret_cast<const char*>(filterProgram), sizeof filterProgram}; }

sys::Result<sys::Fd> filterInput() {
  sys::Fd readEnd, writeEnd;
  if (auto piped = sys::Pipe(&readEnd, &writeEnd); !piped) return sys::Fail(piped.error());
  sys::WriteAll(writeEnd.get(), seccompFilter());
  return readEnd;
}

}  // namespace engine
