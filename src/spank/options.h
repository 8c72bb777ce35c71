// The plugin's options as srun, salloc and sbatch take them, and the
// environment its tasks start with. Plain C++ without Slurm, so that the
// unit tests need no slurmstepd.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spank {

// A host variable, or one of the environment to set.
using Var = std::pair<std::string, std::string>;

struct StepOptions {
  std::string image;                // --container-image; empty: the plugin does nothing
  std::vector<std::string> mounts;  // --container-mounts, one SRC:DST[:ro] each
  std::string workdir;              // --container-workdir
  std::vector<std::string> env;     // --container-env, one name each
};

// The error of a --container-mounts text (SRC:DST[:ro][,...], both paths
// absolute), or nullopt; `mounts` gets its entries.
std::optional<std::string> ParseMounts(std::string_view text, std::vector<std::string>* mounts);
// The error of a --container-env text (NAME[,NAME...]), or nullopt.
std::optional<std::string> ParseEnvNames(std::string_view text, std::vector<std::string>* names);
// The error of a --container-workdir text, or nullopt.
std::optional<std::string> CheckWorkdir(std::string_view dir);

// Whether a host variable reaches the tasks whatever the options say: Slurm's
// own (SLURM_*, and SLURMD_NODENAME) and those through which the tasks find
// the PMI and PMIx servers (PMIX_*, PMI_*, PMI_FD among them).
bool Kept(std::string_view name);

// The tasks' environment: `base` (the sandbox's own, the image's Env among
// it), then the host's values of the variables `pass` names, then the kept
// variables of `host`; a later setting of a name replaces an earlier one in
// its place.
std::vector<Var> TaskEnv(const std::vector<Var>& host, const std::vector<Var>& base,
                         const std::vector<std::string>& pass);

// "KEY=VALUE" texts as variables; a text without "=" is left out.
std::vector<Var> ParseEnviron(const char* const* environ);

}  // namespace spank
