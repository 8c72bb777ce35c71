// What the diagnosis asks of the host: programs to start, and the two
// variables it reads. The doctor command passes the real host; tests pass
// a fake, with no need to change this process's environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sys/proc.h"

namespace doctor {

// Starts argv[0] (found through PATH) with the whole of argv: standard
// output and error captured together, in the order written. The error is
// empty exactly for exit status 0, and the output is kept also when it is set.
using Runner = std::function<sys::Captured(const std::vector<std::string>& argv)>;

struct Host {
  Runner run;
  std::string path;  // PATH, where the presence tests look for programs
  std::string home;  // HOME, whose filesystem the target's is compared with
};

}  // namespace doctor
