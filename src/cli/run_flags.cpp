#include "cli/run_flags.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "cli/internal.h"
#include "sys/format.h"
#include "sys/text.h"

namespace cli {

sys::Status mountFlag::Set(std::string_view text) {
  if (kind_ == engine::MountMode::Tmpfs) {
    if (text.empty() || text[0] != '/')
      return sys::Fail(sys::Format("tmpfs destination must be an absolute path: %s", text));
    mounts_->push_back(engine::Mount{engine::MountMode::Tmpfs, "", std::string(text)});
    return {};
  }
  auto mount = kind_ == engine::MountMode::DevBind ? parseDevice(text) : parseVolume(text);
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

// The refused ones are flags that users of other container tools reach for,
// recognised only to say why they have no place here. --env-file and -it
// are left out of the usage text, which stays short; the man page has them.
constexpr runFlag runFlagTable[] = {
    {.names = {"v", "volume"},
     .kind = runFlagKind::Volume,
     .value = "SRC:DEST[:ro]",
     .help = "bind mount (repeatable; -v and --tmpfs apply in flag order)"},
    {.names = {"tmpfs"}, .kind = runFlagKind::Tmpfs, .value = "DEST", .help = "empty tmpfs at DEST (repeatable)"},
    {.names = {"device"},
     .kind = runFlagKind::Device,
     .value = "PATH",
     .help = "the host's device node PATH, usable at PATH inside (repeatable)"},
    {.names = {"e", "env"},
     .kind = runFlagKind::Env,
     .value = "KEY=VALUE",
     .help = "set an environment variable (KEY alone copies it from the host)"},
    {.names = {"env-file"}, .kind = runFlagKind::EnvFile, .value = "FILE"},
    {.names = {"w", "workdir"},
     .kind = runFlagKind::Workdir,
     .value = "DIR",
     .help = "working directory inside the sandbox (default /)"},
    {.names = {"rm"}, .kind = runFlagKind::Remove, .help = "remove the instance afterwards (currently required)"},
    {.names = {"i", "interactive"},
     .kind = runFlagKind::Interactive,
     .help = "the command reads your standard input (default: the null device)"},
    {.names = {"t", "tty"}, .kind = runFlagKind::Tty, .help = "the command uses your terminal as its own"},
    {.names = {"it", "ti"}, .kind = runFlagKind::InteractiveTty},
    {.names = {"p", "publish"}, .kind = runFlagKind::Refused, .reason = noNetwork},
    {.names = {"network"},
     .kind = runFlagKind::Refused,
     .reason = "the network is the host's by contract; there is nothing to configure"},
    {.names = {"memory"}, .kind = runFlagKind::Refused, .reason = noLimits},
    {.names = {"cpus"}, .kind = runFlagKind::Refused, .reason = noLimits},
    {.names = {"user"},
     .kind = runFlagKind::Refused,
     .reason = "the sandbox always runs uid 0 mapped to the calling user"},
    {.names = {"d", "detach"}, .kind = runFlagKind::Refused, .reason = noDetach},
};

// Where the help texts of the usage lines begin.
constexpr std::size_t helpColumn = 31;

std::unique_ptr<Value> runFlagValue(const runFlag& flag, std::string_view name, runOptions& opts,
                                    std::vector<envSource>& envs) {
  switch (flag.kind) {
    case runFlagKind::Volume: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountMode::Bind);
    case runFlagKind::Tmpfs: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountMode::Tmpfs);
    case runFlagKind::Device: return std::make_unique<mountFlag>(&opts.Mounts, engine::MountMode::DevBind);
    case runFlagKind::Env: return std::make_unique<envList>(&envs, false);
    case runFlagKind::EnvFile: return std::make_unique<envList>(&envs, true);
    case runFlagKind::Workdir: return std::make_unique<StringValue>(&opts.Workdir);
    case runFlagKind::Remove: return std::make_unique<BoolValue>(&opts.Remove);
    case runFlagKind::Interactive: return std::make_unique<BoolValue>(&opts.Interactive);
    case runFlagKind::Tty: return std::make_unique<BoolValue>(&opts.Tty);
    case runFlagKind::InteractiveTty: return std::make_unique<boolPair>(&opts.Interactive, &opts.Tty);
    case runFlagKind::Refused: return std::make_unique<refusedFlag>(std::string(name), std::string(flag.reason));
  }
  return nullptr;
}

}  // namespace

std::span<const runFlag> runFlags() { return runFlagTable; }

std::string runFlagUsage() {
  std::string text;
  for (const runFlag& flag : runFlagTable) {
    if (flag.help.empty()) continue;
    const auto [first, second] = flag.names;
    std::string line = first.size() == 1 ? sys::Format("  -%s, --%s", first, second) : sys::Format("      --%s", first);
    if (!flag.value.empty()) line += sys::Format(" %s", flag.value);
    line.resize(std::max(line.size() + 2, helpColumn), ' ');
    text += sys::Format("%s%s\n", line, flag.help);
  }
  return text;
}

FlagSet runFlagSet(runOptions& opts, std::vector<envSource>& envs) {
  FlagSet flags;
  for (const runFlag& flag : runFlagTable)
    for (std::string_view name : flag.names)
      if (!name.empty()) flags.Own(runFlagValue(flag, name, opts, envs), std::string(name));
  return flags;
}

sys::Result<engine::Mount> parseVolume(std::string_view text) {
  // ":" cannot be escaped: no path holding one can be bound.
  std::vector<std::string_view> parts = sys::Split(text, ':');
  if (parts.size() != 2 && parts.size() != 3)
    return sys::Fail(sys::Format("invalid volume %q, expected SRC:DEST[:ro]", text));
  engine::Mount m{engine::MountMode::Bind, std::string(parts[0]), std::string(parts[1])};
  if (parts.size() == 3) {
    if (parts[2] == "ro")
      m.Mode = engine::MountMode::RoBind;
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
  return engine::Mount{engine::MountMode::DevBind, path, path};
}

}  // namespace cli
