// kestrune __spank-step: the sandbox of a Slurm job step on one node, for the
// SPANK plugin (src/spank), which starts this command as the job's user and
// never shows it to users. It finds or imports the image, builds the
// sandbox (engine::StepSandbox), writes its report to descriptor 3, a file,
// closes descriptor 5, a pipe, to say that the report is complete, and keeps
// the sandbox until descriptor 4 ends; then it ends the sandbox. The step's
// tasks wait for the end of that pipe, each of them, and read the report.
//
//   kestrune __spank-step [--tmpfs DIR | --bind PATH | --ro-bind PATH | -v SRC:DEST[:ro]]... [-w DIR] IMAGE
//
// IMAGE is an image of the user's stores, or anything `load -i` takes, which
// is imported into the user's own store as `load --if-missing` would, under
// the name load would give it. --bind and --ro-bind bind a host path at its
// own path, --tmpfs mounts an empty tmpfs; the mounts apply in their order.
//
// The report is a list of texts, each ended by a NUL: "ok", the holder's
// process ID, the inode of its mount namespace, the working directory and the
// command's environment as KEY=VALUE texts; or "error" and the message.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/fetch.h"
#include "cli/run_flags.h"
#include "engine/engine.h"
#include "image/image.h"
#include "store/store.h"
#include "sys/format.h"

namespace cli {
namespace {

constexpr int reportFd = 3;
constexpr int controlFd = 4;
constexpr int reportedFd = 5;

struct StepArgs {
  std::vector<engine::Mount> mounts;
  std::string workdir;
  std::string image;
};

sys::Result<StepArgs> parseStep(const Args& args) {
  StepArgs a;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool last = i + 1 == args.size();
    const bool own = arg == "--tmpfs" || arg == "--bind" || arg == "--ro-bind";
    if ((own || arg == "-v" || arg == "-w") && last) return sys::Fail(sys::Format("flag needs an argument: %s", arg));
    if (arg == "-v") {
      auto m = parseVolume(args[++i]);
      if (!m) return sys::Fail(m.error());
      a.mounts.push_back(std::move(*m));
    } else if (own) {
      const std::string& path = args[++i];
      if (path.empty() || path[0] != '/') return sys::Fail(sys::Format("%s path must be absolute: %s", arg, path));
      if (arg == "--tmpfs")
        a.mounts.push_back(engine::Mount{engine::MountMode::Tmpfs, "", path});
      else
        a.mounts.push_back(
            engine::Mount{arg == "--bind" ? engine::MountMode::Bind : engine::MountMode::RoBind, path, path});
    } else if (arg == "-w") {
      a.workdir = args[++i];
      if (a.workdir.empty() || a.workdir[0] != '/')
        return sys::Fail(sys::Format("workdir must be an absolute path: %s", a.workdir));
    } else if (last && !arg.starts_with('-')) {
      a.image = arg;
    } else {
      return sys::Fail(sys::Format("unexpected argument %q", arg));
    }
  }
  if (a.image.empty()) return sys::Fail("no image specified");
  return a;
}

// The image's name in the stores: IMAGE itself when a store holds it, else
// the name that importing IMAGE gives, once it is imported.
sys::Result<std::string> ensureImage(const store::Stores& stores, const std::string& image) {
  if (stores.Holding(image).RootFS(image)) return image;
  struct stat st;
  const bool input = image::IsReference(image) || ::stat(image.c_str(), &st) == 0;
  if (!input) {
    // Not an image and nothing to import: the store's own words.
    auto missing = stores.Own.RootFS(image);
    if (!missing) return sys::Fail(missing.error());
    return image;
  }
  std::string name = image::DefaultImageName(image);
  store::LoadOptions options;
  options.existing = store::OnExisting::Keep;
  auto fetch = fetchOptions();
  if (!fetch) return sys::Fail(fetch.error());
  options.fetch = *fetch;
  if (auto loaded = stores.Own.Load(image, name, options); !loaded) return sys::Fail(loaded.error());
  return name;
}

void report(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& f : fields) {
    // A text ends at its first NUL, as it would in an environment.
    text.append(std::string_view(f).substr(0, f.find('\0')));
    text.push_back('\0');
  }
  sys::WriteAll(reportFd, text);
  (void)::close(reportFd);
  (void)::close(reportedFd);
}

int reportError(const sys::Error& e) {
  report({"error", sys::Format("%v", e)});
  return exitCLIError;
}

// Until the plugin closes its end, or the sandbox ends by itself.
void waitForEnd(const engine::StepSandbox& box) {
  for (;;) {
    struct pollfd fds[2] = {{controlFd, POLLIN, 0}, {box.Ended(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      char buffer[64];
      ssize_t n = ::read(controlFd, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

}  // namespace

int spankStepCmd(const Args& args) {
  // The step's tasks share the host's PIDs: none may reach the host's tree
  // through this process's entries in /proc.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  auto step = parseStep(args);
  if (!step) return reportError(step.error());
  auto stores = store::DefaultStores();
  if (!stores) return reportError(stores.error());
  auto name = ensureImage(*stores, step->image);
  if (!name) return reportError(name.error());
  const store::Store& st = stores->Holding(*name);
  auto lease = st.Lease(*name);
  if (!lease) return reportError(lease.error());
  std::vector<engine::EnvVar> env;
  std::string workdir = step->workdir;
  if (const std::optional<image::ImageConfig>& config = lease->Config) {
    for (const auto& [key, value] : config->Env) env.push_back(engine::EnvVar{key, value});
    if (workdir.empty()) workdir = config->WorkingDir;
  }
  if (workdir.empty()) workdir.push_back('/');
  engine::StepSpec spec{lease->RootFS, std::move(step->mounts), workdir, ::getuid(), ::getgid(), lease->Root.get()};
  auto box = engine::StepSandbox::Start(engine::Bwrap{}, spec);
  lease->SandboxStarted();
  if (!box) {
    st.Release(*name, std::move(*lease));
    return reportError(box.error());
  }
  std::vector<std::string> fields = {"ok", std::to_string(box->Holder()), std::to_string(box->MountNamespace()),
                                     workdir};
  for (const engine::EnvVar& e : engine::SandboxEnv(env)) fields.push_back(sys::Format("%s=%s", e.Key, e.Value));
  report(fields);
  waitForEnd(*box);
  box->End();
  st.Release(*name, std::move(*lease));
  return 0;
}

}  // namespace cli
