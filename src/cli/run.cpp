// kestrune run [flags] IMAGE COMMAND [ARG...]
#include "cli/run.h"

#include <unistd.h>

#include <cerrno>
#include <optional>

#include "cli/internal.h"
#include "cli/run_flags.h"
#include "doctor/doctor.h"
#include "store/store.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/path.h"

namespace cli {
namespace {

constexpr std::string_view noCommand = "no command specified (kestrune images carry no default command yet)";

}  // namespace

sys::Status checkWorkdir(const RunOptions& opts) {
  if (!opts.Workdir.empty() && opts.Workdir[0] != '/')
    return sys::Fail(sys::Format("workdir must be an absolute path: %s", opts.Workdir));
  return {};
}

sys::Result<RunOptions> parseRun(const Args& args, const GetenvFunc& getenv, const EnvironFunc& hostVars) {
  RunOptions opts;
  FlagSet flags = bindFlags(runFlags(), opts);

  if (auto parsed = flags.Parse(args); !parsed) return sys::Fail(parsed.error());
  if (!opts.Remove) return sys::Fail("persistent instances are not implemented yet; run with --rm");
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return sys::Fail("no image specified");
  opts.Image = rest[0];
  opts.Command.assign(rest.begin() + 1, rest.end());
  // Under -t programs ask TERM what the terminal can do.
  if (opts.Tty) opts.Term = getenv("TERM");
  auto env = expandEnv(opts.EnvSources, getenv, hostVars);
  if (!env) return sys::Fail(env.error());
  opts.Env = std::move(*env);
  if (opts.Command.empty()) return opts;
  if (auto ok = checkWorkdir(opts); !ok) return sys::Fail(ok.error());
  return opts;
}

void applyImageConfig(const image::ImageConfig& config, RunOptions& opts) {
  if (opts.Workdir.empty()) opts.Workdir = config.WorkingDir;
  if (opts.Command.empty()) {
    opts.Command = config.Entrypoint;
    opts.Command.insert(opts.Command.end(), config.Cmd.begin(), config.Cmd.end());
  }
}

int runCmd(const Args& args) {
  auto opts = parseRun(args, [](const std::string& key) { return sys::Getenv(key.c_str()); });
  if (!opts) return fail(opts.error());
  auto cdi = applyCdi(*opts);
  if (!cdi) return fail(cdi.error());
  for (const std::string& w : cdi->warnings) sys::WriteAll(STDERR_FILENO, sys::Format("kestrune: warning: %s\n", w));
  // Without a COMMAND only an image's configuration can name one; whatever
  // keeps us from it, the error is that none was given. A link that another
  // member planted in a shared store is told all the same.
  const bool noCommandGiven = opts->Command.empty();
  auto either = [&](const sys::Error& e) {
    return fail(noCommandGiven && !e.Is(ELOOP) ? sys::Error(std::string(noCommand)) : e);
  };
  auto stores = store::DefaultStores();
  if (!stores) return either(stores.error());
  const store::Store& st = stores->Holding(opts->Image);
  // Held until the sandbox has ended, so that rmi refuses the image meanwhile.
  auto image = st.Lease(opts->Image);
  if (!image) return either(image.error());
  const std::optional<image::ImageConfig>& config = image->Config;
  if (config) applyImageConfig(*config, *opts);
  if (opts->Command.empty()) return fail(sys::Error(std::string(noCommand)));
  if (auto ok = checkWorkdir(*opts); !ok) return fail(ok.error());
  EnvLayers env{.cdi = cdi->env, .term = opts->Term, .commandLine = opts->Env, .libraryDirs = cdi->libraryDirs};
  if (config) env.image = config->Env;
  // The sandbox is built on the tree the lease opened.
  engine::RunSpec spec{
      image->RootFS,     std::move(opts->Mounts), sandboxEnv(env), std::move(opts->Workdir), std::move(opts->Command),
      image->Root.get(), opts->WritableRoot};
  engine::Bwrap bwrap;
  bwrap.Interactive = opts->Interactive;
  bwrap.Tty = opts->Tty;
  // Where doctor checks that programs may start, also for an image of a
  // further store.
  bwrap.ProgramDir = doctor::NearestExisting(sys::Join({stores->Own.Root, "images"}));
  // Once bwrap has mounted the leased tree, a load may replace the image.
  bwrap.SetUp = [&lease = *image] { lease.SandboxStarted(); };
  auto ended = bwrap.Run(spec);
  st.Release(opts->Image, std::move(*image));
  if (!ended) return fail(ended.error());
  // A command that could not be started has its status and kestrune's line.
  if (const std::optional<sys::Error>& why = ended->notStarted) fail(*why);
  return ended->status;
}

}  // namespace cli
