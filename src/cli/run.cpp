// kestrune run [flags] IMAGE COMMAND [ARG...]
#include "cli/run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "store/store.h"
#include "sys/env.h"
#include "sys/fd.h"
#include "sys/format.h"
#include "sys/inroot.h"
#include "sys/text.h"

namespace cli {

sys::Status mountFlag::Set(std::string_view text) {
  if (kind_ == engine::MountTmpfs) {
    if (text.empty() || text[0] != '/')
      return sys::Fail(sys::Format("tmpfs destination must be an absolute path: %s", text));
    mounts_->push_back(engine::Mount{engine::MountTmpfs, "", std::string(text)});
    return {};
  }
  auto mount = kind_ == engine::MountDevBind ? parseDevice(text) : parseVolume(text);
  if (!mount) return sys::Fail(mount.error());
  mounts_->push_back(std::move(*mount));
  return {};
}

sys::Status envList::Set(std::string_view text) {
  if (!file_ && (text.empty() || text[0] == '=')) return sys::Fail("environment variable name must not be empty");
  list_->push_back(envSource{file_, std::string(text)});
  return {};
}

sys::Status refusedFlag::Set(std::string_view) {
  return sys::Fail(sys::Format("flag -%s is not supported: %s", name_, reason_));
}

namespace {

constexpr std::string_view noNetwork = "kestrune has no network isolation; the sandbox binds host ports directly";
constexpr std::string_view noLimits = "kestrune does not manage resources; use the host's limits (e.g. systemd)";
constexpr std::string_view noDetach = "detached instances are not implemented yet";
constexpr std::string_view noCommand = "no command specified (kestrune images carry no default command yet)";

// The refused ones are flags that users of other container tools reach for,
// recognised only to say why they have no place here.
constexpr runFlag runFlagTable[] = {
    {"v", runFlagKind::Volume},
    {"volume", runFlagKind::Volume},
    {"tmpfs", runFlagKind::Tmpfs},
    {"device", runFlagKind::Device},
    {"e", runFlagKind::Env},
    {"env", runFlagKind::Env},
    {"env-file", runFlagKind::EnvFile},
    {"w", runFlagKind::Workdir},
    {"workdir", runFlagKind::Workdir},
    {"rm", runFlagKind::Remove},
    {"i", runFlagKind::Interactive},
    {"interactive", runFlagKind::Interactive},
    {"t", runFlagKind::Tty},
    {"tty", runFlagKind::Tty},
    {"it", runFlagKind::InteractiveTty},
    {"ti", runFlagKind::InteractiveTty},
    {"p", runFlagKind::Refused, noNetwork},
    {"publish", runFlagKind::Refused, noNetwork},
    {"network", runFlagKind::Refused, "the network is the host's by contract; there is nothing to configure"},
    {"memory", runFlagKind::Refused, noLimits},
    {"cpus", runFlagKind::Refused, noLimits},
    {"user", runFlagKind::Refused, "the sandbox always runs uid 0 mapped to the calling user"},
    {"d", runFlagKind::Refused, noDetach},
    {"detach", runFlagKind::Refused, noDetach},
};

std::unique_ptr<Value> runFlagValue(const runFlag& flag, runOptions& opts, std::vector<envSource>& envs) {
  switch (flag.kind) {
    case runFlagKind::Volume: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountBind);
    case runFlagKind::Tmpfs: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountTmpfs);
    case runFlagKind::Device: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountDevBind);
    case runFlagKind::Env: return std::make_unique<envList>(&envs, false);
    case runFlagKind::EnvFile: return std::make_unique<envList>(&envs, true);
    case runFlagKind::Workdir: return std::make_unique<StringValue>(&opts.Workdir);
    case runFlagKind::Remove: return std::make_unique<BoolValue>(&opts.Remove);
    case runFlagKind::Interactive: return std::make_unique<BoolValue>(&opts.Interactive);
    case runFlagKind::Tty: return std::make_unique<BoolValue>(&opts.Tty);
    case runFlagKind::InteractiveTty: return std::make_unique<boolPair>(&opts.Interactive, &opts.Tty);
    case runFlagKind::Refused: return std::make_unique<refusedFlag>(std::string(flag.name), std::string(flag.reason));
  }
  return nullptr;
}

}  // namespace

std::span<const runFlag> runFlags() { return runFlagTable; }

FlagSet runFlagSet(runOptions& opts, std::vector<envSource>& envs) {
  FlagSet flags;
  for (const runFlag& flag : runFlagTable) flags.Own(runFlagValue(flag, opts, envs), std::string(flag.name));
  return flags;
}

sys::Result<engine::Mount> parseVolume(std::string_view text) {
  // ":" cannot be escaped: no path holding one can be bound.
  std::vector<std::string_view> parts = sys::Split(text, ':');
  if (parts.size() != 2 && parts.size() != 3)
    return sys::Fail(sys::Format("invalid volume %q, expected SRC:DEST[:ro]", text));
  engine::Mount m{engine::MountBind, std::string(parts[0]), std::string(parts[1])};
  if (parts.size() == 3) {
    if (parts[2] == "ro")
      m.Mode = engine::MountRoBind;
    else if (parts[2] != "rw")
      return sys::Fail(sys::Format("invalid volume option %q in %q, only 'ro' and 'rw' are supported", parts[2], text));
  }
  if (m.Source.empty() || m.Source[0] != '/')
    return sys::Fail(sys::Format("volume source must be an absolute path: %s", m.Source));
  if (m.Dest.empty() || m.Dest[0] != '/')
    return sys::Fail(sys::Format("volume destination must be an absolute path: %s", m.Dest));
  return m;
}

sys::Result<engine::Mount> parseDevice(std::string_view text) {
  if (text.empty() || text[0] != '/') return sys::Fail("device path must be absolute");
  std::string path(text);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys::Fail(sys::Error(sys::Reason(errno), errno));
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return sys::Fail("not a character or block device");
  return engine::Mount{engine::MountDevBind, path, path};
}

sys::Status checkWorkdir(const runOptions& opts) {
  if (!opts.Workdir.empty() && opts.Workdir[0] != '/')
    return sys::Fail(sys::Format("workdir must be an absolute path: %s", opts.Workdir));
  return {};
}

sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv, const environFunc& hostVars) {
  runOptions opts;
  std::vector<envSource> envs;
  FlagSet flags = runFlagSet(opts, envs);

  if (auto parsed = flags.Parse(args); !parsed) return sys::Fail(parsed.error());
  if (!opts.Remove) return sys::Fail("persistent instances are not implemented yet; run with --rm");
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return sys::Fail("no image specified");
  opts.Image = rest[0];
  opts.Command.assign(rest.begin() + 1, rest.end());
  // Under -t programs ask TERM what the terminal can do; an -e TERM still wins.
  if (std::string term = opts.Tty ? getenv("TERM") : ""; !term.empty())
    opts.Env.push_back(engine::EnvVar{"TERM", std::move(term)});
  auto env = expandEnv(envs, getenv, hostVars);
  if (!env) return sys::Fail(env.error());
  opts.Env.insert(opts.Env.end(), std::make_move_iterator(env->begin()), std::make_move_iterator(env->end()));
  if (opts.Command.empty()) return opts;
  if (auto ok = checkWorkdir(opts); !ok) return sys::Fail(ok.error());
  return opts;
}

std::vector<engine::Mount> hostMountsFrom(const std::string& resolvConf, const std::vector<engine::Mount>& mounts) {
  std::vector<engine::Mount> all;
  all.reserve(mounts.size() + 1);
  struct stat st;
  if (::stat(resolvConf.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    all.push_back(engine::Mount{engine::MountRoBind, "/etc/resolv.conf", "/etc/resolv.conf"});
  all.insert(all.end(), mounts.begin(), mounts.end());
  return all;
}

std::vector<engine::Mount> hostMounts(const std::vector<engine::Mount>& mounts) {
  return hostMountsFrom("/etc/resolv.conf", mounts);
}

void applyImageConfig(const store::ImageConfig& config, runOptions& opts) {
  std::vector<engine::EnvVar> env;
  env.reserve(config.Env.size() + opts.Env.size());
  for (const auto& [key, value] : config.Env) env.push_back(engine::EnvVar{key, value});
  env.insert(env.end(), std::make_move_iterator(opts.Env.begin()), std::make_move_iterator(opts.Env.end()));
  opts.Env = std::move(env);
  if (opts.Workdir.empty()) opts.Workdir = config.WorkingDir;
  if (opts.Command.empty()) {
    opts.Command = config.Entrypoint;
    opts.Command.insert(opts.Command.end(), config.Cmd.begin(), config.Cmd.end());
  }
}

namespace {

// Whether the image has /etc/resolv.conf, or lets us make it. An image of a
// store we may only read, without the file, then runs without the host's
// resolver configuration instead of failing for a mount the user never asked
// for. The image's links are followed inside it, never on the host.
bool takesResolverConf(const std::string& rootfs) {
  auto root = sys::InRoot::Open(rootfs);
  if (!root) return true;
  auto conf = sys::LookupInRoot(*root, "/etc/resolv.conf");
  if (!conf || conf->existed || conf->names.empty()) return true;
  sys::PathNames parent = conf->names;
  parent.pop_back();
  for (; !parent.empty(); parent.pop_back()) {
    sys::Fd dir = root->OpenResolved(parent, O_PATH | O_DIRECTORY);
    if (dir) return ::faccessat(dir.get(), "", W_OK, AT_EMPTY_PATH) == 0;
  }
  sys::Fd top = root->OpenResolved({}, O_PATH | O_DIRECTORY);
  return !top || ::faccessat(top.get(), "", W_OK, AT_EMPTY_PATH) == 0;
}

}  // namespace

int runCmd(const Args& args) {
  // Asked before anything is opened: with our standard input closed, a
  // descriptor of ours could take its number later, and -i must never hand
  // that to the sandbox. The command then reads the null device.
  const bool inputOpen = ::fcntl(0, F_GETFD) >= 0;
  auto opts = parseRun(args, [](const std::string& key) { return sys::Getenv(key.c_str()); });
  if (!opts) return fail(opts.error());
  // Without a COMMAND only an image's configuration can name one; whatever
  // keeps us from it, the error is that none was given.
  const bool noCommandGiven = opts->Command.empty();
  auto either = [&](const sys::Error& e) { return fail(noCommandGiven ? sys::Error(std::string(noCommand)) : e); };
  auto stores = store::DefaultStores();
  if (!stores) return either(stores.error());
  const store::Store& st = stores->Holding(opts->Image);
  // Held until the sandbox has ended, so that rmi refuses the image meanwhile.
  auto image = st.Lease(opts->Image);
  if (!image) return either(image.error());
  if (const store::ImageLease& lease = *image; lease.Config) applyImageConfig(*lease.Config, *opts);
  if (opts->Command.empty()) return fail(sys::Error(std::string(noCommand)));
  if (auto ok = checkWorkdir(*opts); !ok) return fail(ok.error());
  std::vector<engine::Mount> mounts = takesResolverConf(image->RootFS) ? hostMounts(opts->Mounts) : opts->Mounts;
  engine::RunSpec spec{image->RootFS, std::move(mounts), std::move(opts->Env), std::move(opts->Workdir),
                       std::move(opts->Command)};
  engine::Bwrap bwrap;
  bwrap.Interactive = opts->Interactive && inputOpen;
  bwrap.Tty = opts->Tty;
  auto ended = bwrap.Run(spec);
  st.Release(opts->Image, std::move(*image));
  if (!ended) return fail(ended.error());
  // A command that could not be started has its status and kestrune's line.
  if (const std::optional<sys::Error>& why = ended->notStarted) fail(*why);
  return ended->status;
}

}  // namespace cli
