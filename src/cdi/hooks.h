// The hooks NVIDIA's toolkit writes into its specs, done here where their
// effect is plain, instead of running the program they name: update-ldcache
// makes the dynamic linker find the folders it names, and create-symlinks
// makes links. Any other hook, or one of these with an argument not known
// here, is skipped.
#pragma once

#include <string>
#include <vector>

#include "cdi/cdi.h"
#include "cdi/specfile.h"

namespace cdi {

struct HookEffect {
  bool done = false;                     // understood: its effect is below
  std::vector<std::string> libraryDirs;  // update-ldcache
  std::vector<Link> links;               // create-symlinks
  std::string shown;                     // what names the hook in a message: the program and its subcommand
};

HookEffect Understand(const HookEdit& hook);

}  // namespace cdi
