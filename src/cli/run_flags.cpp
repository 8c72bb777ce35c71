#include "cli/run_flags.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "cdi/cdi.h"
#include "cli/internal.h"
#include "sys/format.h"
#include "sys/text.h"

namespace cli {

sys::Status MountFlag::Set(std::string_view text) {
  if (kind_ == engine::MountMode::Tmpfs) {
    if (text.empty() || text[0] != '/')
      return sys::Fail(sys::Format("tmpfs destination must be an absolute path: %s", text));
    mounts_->push_back(engine::Mount{engine::MountMode::Tmpfs, "", std::string(text)});
    return {};
  }
  auto mount = parseVolume(text);
  if (!mount) return sys::Fail(mount.error());
  mounts_->push_back(std::move(*mount));
  return {};
}

sys::Status DeviceFlag::Set(std::string_view text) {
  if (cdi::LooksQualified(text)) {
    if (auto ok = cdi::CheckQualifiedName(text); !ok) return ok;
    cdi_->emplace_back(mounts_->size(), std::string(text));
    return {};
  }
  auto mount = parseDevice(text);
  if (!mount) return sys::Fail(mount.error());
  mounts_->push_back(std::move(*mount));
  return {};
}

sys::Status CdiSpecDirFlag::Set(std::string_view text) {
  if (text.empty()) return sys::Fail("the directory must not be empty");
  dirs_->emplace_back(text);
  return {};
}

sys::Status EnvList::Set(std::string_view text) {
  if (!file_ && (text.empty() || text[0] == '=')) return sys::Fail("environment variable name must not be empty");
  list_->push_back(EnvSource{file_, std::string(text)});
  return {};
}

sys::Status RefusedFlag::Set(std::string_view) {
  return sys::Fail(sys::Format("flag -%s is not supported: %s", name_, reason_));
}

namespace {

constexpr std::string_view noNetwork = "kestrune has no network isolation; the sandbox binds host ports directly";
constexpr std::string_view noLimits = "kestrune does not manage resources; use the host's limits (e.g. systemd)";
constexpr std::string_view noDetach = "detached instances are not implemented yet";

// The refused ones are flags that users of other container tools reach for,
// recognised only to say why they have no place here. --cdi-spec-dir,
// --writable-tmpfs, --env-file and -it are left out of the usage text, which
// stays short; the man page has them.
constexpr RunFlag runFlagTable[] = {
    {.names = {"v", "volume"},
     .kind = RunFlagKind::Volume,
     .value = "SRC:DEST[:ro]",
     .help = "bind mount (repeatable; -v and --tmpfs apply in flag order)"},
    {.names = {"tmpfs"}, .kind = RunFlagKind::Tmpfs, .value = "DEST", .help = "empty tmpfs at DEST (repeatable)"},
    {.names = {"device"},
     .kind = RunFlagKind::Device,
     .value = "PATH",
     .help = "the host's device node PATH, usable at PATH inside (repeatable)"},
    {.names = {"cdi-spec-dir"}, .kind = RunFlagKind::CdiSpecDir, .value = "DIR"},
    {.names = {"writable-tmpfs"}, .kind = RunFlagKind::WritableTmpfs},
    {.names = {"e", "env"},
     .kind = RunFlagKind::Env,
     .value = "KEY=VALUE",
     .help = "set an environment variable (KEY alone copies it from the host)"},
    {.names = {"env-file"}, .kind = RunFlagKind::EnvFile, .value = "FILE"},
    {.names = {"w", "workdir"},
     .kind = RunFlagKind::Workdir,
     .value = "DIR",
     .help = "working directory inside the sandbox (default /)"},
    {.names = {"rm"}, .kind = RunFlagKind::Remove, .help = "remove the instance afterwards (currently required)"},
    {.names = {"i", "interactive"},
     .kind = RunFlagKind::Interactive,
     .help = "the command reads your standard input (default: the null device)"},
    {.names = {"t", "tty"}, .kind = RunFlagKind::Tty, .help = "the command uses your terminal as its own"},
    {.names = {"it", "ti"}, .kind = RunFlagKind::InteractiveTty},
    {.names = {"p", "publish"}, .kind = RunFlagKind::Refused, .reason = noNetwork},
    {.names = {"network"},
     .kind = RunFlagKind::Refused,
     .reason = "the network is the host's by contract; there is nothing to configure"},
    {.names = {"memory"}, .kind = RunFlagKind::Refused, .reason = noLimits},
    {.names = {"cpus"}, .kind = RunFlagKind::Refused, .reason = noLimits},
    {.names = {"user"},
     .kind = RunFlagKind::Refused,
     .reason = "the sandbox always runs uid 0 mapped to the calling user"},
    {.names = {"d", "detach"}, .kind = RunFlagKind::Refused, .reason = noDetach},
};

// Where the help texts of the usage lines begin.
constexpr std::size_t helpColumn = 31;

std::unique_ptr<Value> runFlagValue(const RunFlag& flag, std::string_view name, RunOptions& opts,
                                    std::vector<EnvSource>& envs) {
  switch (flag.kind) {
    case RunFlagKind::Volume: return std::make_unique<MountFlag>(&opts.Mounts, engine::MountMode::Bind);
    case RunFlagKind::Tmpfs: return std::make_unique<MountFlag>(&opts.Mounts, engine::MountMode::Tmpfs);
    case RunFlagKind::Device: return std::make_unique<DeviceFlag>(&opts.Mounts, &opts.CdiDevices);
    case RunFlagKind::CdiSpecDir: return std::make_unique<CdiSpecDirFlag>(&opts.CdiSpecDirs);
    case RunFlagKind::WritableTmpfs: return std::make_unique<BoolValue>(&opts.WritableRoot);
    case RunFlagKind::Env: return std::make_unique<EnvList>(&envs, false);
    case RunFlagKind::EnvFile: return std::make_unique<EnvList>(&envs, true);
    case RunFlagKind::Workdir: return std::make_unique<StringValue>(&opts.Workdir);
    case RunFlagKind::Remove: return std::make_unique<BoolValue>(&opts.Remove);
    case RunFlagKind::Interactive: return std::make_unique<BoolValue>(&opts.Interactive);
    case RunFlagKind::Tty: return std::make_unique<BoolValue>(&opts.Tty);
    case RunFlagKind::InteractiveTty: return std::make_unique<BoolPair>(&opts.Interactive, &opts.Tty);
    case RunFlagKind::Refused: return std::make_unique<RefusedFlag>(std::string(name), std::string(flag.reason));
  }
  return nullptr;
}

}  // namespace

std::span<const RunFlag> runFlags() { return runFlagTable; }

std::string runFlagUsage() {
  std::string text;
  for (const RunFlag& flag : runFlagTable) {
    if (flag.help.empty()) continue;
    const auto [first, second] = flag.names;
    std::string line = first.size() == 1 ? sys::Format("  -%s, --%s", first, second) : sys::Format("      --%s", first);
    if (!flag.value.empty()) line += sys::Format(" %s", flag.value);
    line.resize(std::max(line.size() + 2, helpColumn), ' ');
    text += sys::Format("%s%s\n", line, flag.help);
  }
  return text;
}

FlagSet runFlagSet(RunOptions& opts, std::vector<EnvSource>& envs) {
  FlagSet flags;
  for (const RunFlag& flag : runFlagTable)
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
