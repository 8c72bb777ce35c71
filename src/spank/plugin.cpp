// kestrune-spank.so: srun --container-image=IMAGE runs the step's tasks in
// one kestrune sandbox per node (sandbox.h). Without --container-image the
// plugin does nothing at all.
//
// In plugstack.conf:
//   required /usr/lib/kestrune/kestrune-spank.so [kestrune=PATH]
// where PATH is the kestrune binary to build the sandboxes with (by default
// the one installed with the plugin).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spank/options.h"
#include "spank/sandbox.h"

// Slurm declares the plugin's entry points for C, outside its own extern "C".
extern "C" {
#include <slurm/slurm.h>
#include <slurm/spank.h>

// Constants have internal linkage in C++ unless declared extern first.
extern const char plugin_name[];
extern const char plugin_type[];
extern const unsigned int plugin_version;
extern const unsigned int spank_plugin_version;
SPANK_PLUGIN(kestrune, 1)
}

namespace {

// Nothing may be thrown into slurmstepd: what the C++ runtime throws (no
// memory) fails the callback instead.
template <typename F>
int guarded(int failed, F f) {
  try {
    return f();
  } catch (...) {
    return failed;
  }
}

// The status of a task that kestrune could not start, as for `kestrune run`.
constexpr int kestruneFailed = 125;

spank::StepOptions options;
std::string kestrunePath;
spank::Sandbox sandbox;
// Why the step has no sandbox on this node; told by every task, which then fails.
std::optional<std::string> failure;
// Whether building the sandbox ended in an exception of the C++ runtime.
bool crashed = false;

// The kestrune binary installed with the plugin: KESTRUNE_PLUGIN_TO_BINARY
// leads from the plugin's directory to it; in a build tree it sits beside it.
std::string installedKestrune() {
  Dl_info info;
  if (::dladdr(reinterpret_cast<void*>(&installedKestrune), &info) == 0 || info.dli_fname == nullptr) return "kestrune";
  std::string dir(info.dli_fname);
  dir.erase(dir.rfind('/') + 1);
  std::string installed = dir + KESTRUNE_PLUGIN_TO_BINARY;
  if (::access(installed.c_str(), X_OK) == 0) return installed;
  return dir + "kestrune";
}

int reject(const std::optional<std::string>& error) {
  if (!error) return 0;
  slurm_error("kestrune: %s", error->c_str());
  return -1;
}

int onImage(int, const char* arg, int) {
  return guarded(-1, [&] {
    if (arg == nullptr || *arg == '\0') return reject("--container-image needs an image");
    options.image = arg;
    return 0;
  });
}
int onMounts(int, const char* arg, int) {
  return guarded(-1, [&] {
    options.mounts.clear();
    return reject(spank::ParseMounts(arg != nullptr ? arg : "", &options.mounts));
  });
}
int onWorkdir(int, const char* arg, int) {
  return guarded(-1, [&] {
    options.workdir = arg != nullptr ? arg : "";
    return reject(spank::CheckWorkdir(options.workdir));
  });
}
int onEnv(int, const char* arg, int) {
  return guarded(-1, [&] {
    options.env.clear();
    return reject(spank::ParseEnvNames(arg != nullptr ? arg : "", &options.env));
  });
}

// The host's paths that the step needs in the sandbox at their own paths:
// the PMIx server's directory, which its clients find at the path the server
// gives them, and for a batch step its script, in Slurm's spool directory.
std::vector<spank::OwnPath> ownPaths(spank_t sp) {
  uint32_t job = 0, step = 0;
  if (spank_get_item(sp, S_JOB_ID, &job) != ESPANK_SUCCESS || spank_get_item(sp, S_JOB_STEPID, &step) != ESPANK_SUCCESS)
    return {};
  std::vector<spank::OwnPath> own;
  if (auto dir = spank::PmixDir(job, step)) own.push_back(*dir);
  int argc = 0;
  char** argv = nullptr;
  if (step == SLURM_BATCH_SCRIPT && spank_get_item(sp, S_JOB_ARGV, &argc, &argv) == ESPANK_SUCCESS && argc > 0 &&
      argv[0][0] == '/') {
    // SPOOL/jobNNNNN/slurm_script
    const std::string script(argv[0]);
    std::string spool = script.substr(0, script.rfind('/'));
    spool.resize(std::min(spool.size(), spool.rfind('/')));
    own.push_back(spank::OwnPath{script, true, spool});
  }
  return own;
}

// Ends the task before its command with kestrune's one line and status,
// as `srun kestrune run` would: slurmstepd would add lines of its own.
[[noreturn]] void failTask(std::string_view message) {
  struct iovec line[3] = {{const_cast<char*>("kestrune: "), 10},
                          {const_cast<char*>(message.data()), message.size()},
                          {const_cast<char*>("\n"), 1}};
  (void)::writev(STDERR_FILENO, line, 3);
  ::_exit(kestruneFailed);
}

// Registered in every context, salloc's and sbatch's too, which a table
// Slurm looks up itself would not reach.
struct spank_option stepOptions[] = {
    {const_cast<char*>("container-image"), const_cast<char*>("NAME|REF"),
     const_cast<char*>("[kestrune] run the tasks in a sandbox of this image, or of what kestrune load -i takes"), 1, 0,
     onImage},
    {const_cast<char*>("container-mounts"), const_cast<char*>("SRC:DST[:ro][,...]"),
     const_cast<char*>("[kestrune] bind host paths into the sandbox"), 1, 0, onMounts},
    {const_cast<char*>("container-workdir"), const_cast<char*>("DIR"),
     const_cast<char*>("[kestrune] working directory in the sandbox (default: the image's, else /)"), 1, 0, onWorkdir},
    {const_cast<char*>("container-env"), const_cast<char*>("NAME[,NAME...]"),
     const_cast<char*>("[kestrune] host variables the tasks get besides Slurm's and PMIx's"), 1, 0, onEnv},
    SPANK_OPTIONS_TABLE_END,
};

int init(spank_t sp, int ac, char** av) {
  // Options belong to srun, salloc, sbatch and the steps; slurmd and the
  // prolog and epilog have none.
  const spank_context_t context = spank_context();
  if (context == S_CTX_LOCAL || context == S_CTX_REMOTE || context == S_CTX_ALLOCATOR)
    for (struct spank_option* opt = stepOptions; opt->name != nullptr; ++opt)
      if (spank_option_register(sp, opt) != ESPANK_SUCCESS)
        return reject("cannot register --" + std::string(opt->name));
  if (!spank_remote(sp)) return 0;
  kestrunePath.clear();
  for (int i = 0; i < ac; ++i) {
    std::string arg(av[i]);
    if (arg.starts_with("kestrune=") && arg.size() > 9 && arg[9] == '/')
      kestrunePath = arg.substr(9);
    else if (arg.starts_with("kestrune="))
      return reject("the kestrune binary must be named by an absolute path in plugstack.conf: \"" + arg + "\"");
    else
      return reject("unknown plugin argument \"" + arg + "\" in plugstack.conf");
  }
  return 0;
}

int userInit(spank_t sp) {
  if (!spank_remote(sp) || options.image.empty()) return 0;
  // The step that only holds a job's processes for Slurm runs no task of the user's.
  uint32_t step = 0;
  if (spank_get_item(sp, S_JOB_STEPID, &step) == ESPANK_SUCCESS && step == SLURM_EXTERN_CONT) {
    options.image.clear();
    return 0;
  }
  spank::Owner owner;
  char** env = nullptr;
  if (spank_get_item(sp, S_JOB_UID, &owner.uid) != ESPANK_SUCCESS ||
      spank_get_item(sp, S_JOB_GID, &owner.gid) != ESPANK_SUCCESS ||
      spank_get_item(sp, S_JOB_ENV, &env) != ESPANK_SUCCESS) {
    failure = "slurmstepd does not say whose the step is";
    return 0;
  }
  gid_t* groups = nullptr;
  int count = 0;
  if (spank_get_item(sp, S_JOB_SUPPLEMENTARY_GIDS, &groups, &count) == ESPANK_SUCCESS && groups != nullptr)
    owner.groups.assign(groups, groups + count);
  failure = sandbox.Start(kestrunePath.empty() ? installedKestrune() : kestrunePath, owner, options, ownPaths(sp), env);
  return 0;
}

int taskInit(spank_t sp) {
  if (!spank_remote(sp) || options.image.empty()) return 0;
  // A task never runs on the host instead.
  if (crashed) failTask("the plugin ran out of memory");
  if (failure) failTask(*failure);
  if (auto error = sandbox.Await()) failTask(*error);
  char** env = nullptr;
  if (spank_get_item(sp, S_JOB_ENV, &env) != ESPANK_SUCCESS) failTask("slurmstepd gives no environment for the task");
  const std::vector<spank::Var> host = spank::ParseEnviron(env);
  const std::vector<spank::Var> want = spank::TaskEnv(host, sandbox.Env(), options.env);
  for (const spank::Var& v : host) {
    bool wanted = false;
    for (const spank::Var& w : want) wanted = wanted || w.first == v.first;
    if (!wanted) (void)spank_unsetenv(sp, v.first.c_str());
  }
  for (const spank::Var& v : want)
    if (spank_setenv(sp, v.first.c_str(), v.second.c_str(), 1) != ESPANK_SUCCESS)
      failTask("cannot set " + v.first + " for the task");
  if (auto error = sandbox.Join()) failTask(*error);
  return 0;
}

int exitStep(spank_t sp) {
  if (spank_remote(sp)) sandbox.End();
  return 0;
}

}  // namespace

extern "C" {

int slurm_spank_init(spank_t sp, int ac, char** av) {
  return guarded(-1, [&] { return init(sp, ac, av); });
}

int slurm_spank_user_init(spank_t sp, int, char**) {
  // The tasks then fail for want of a sandbox.
  if (guarded(-1, [&] { return userInit(sp); }) != 0) crashed = true;
  return 0;
}

int slurm_spank_task_init(spank_t sp, int, char**) {
  if (guarded(-1, [&] { return taskInit(sp); }) != 0) failTask("the plugin ran out of memory");
  return 0;
}

int slurm_spank_exit(spank_t sp, int, char**) {
  return guarded(0, [&] { return exitStep(sp); });
}

}  // extern "C"
