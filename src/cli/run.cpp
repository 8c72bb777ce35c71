// kestrune run [flags] IMAGE COMMAND [ARG...]
#include "cli/run.h"

#include <sys/stat.h>

#include "store/store.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/text.h"

namespace cli {

sys::Status mountFlag::Set(std::string_view text) {
  if (tmpfs_) {
    if (text.empty() || text[0] != '/')
      return sys::Fail(sys::Format("tmpfs destination must be an absolute path: %s", text));
    mounts_->push_back(engine::Mount{engine::MountTmpfs, "", std::string(text)});
    return {};
  }
  auto mount = parseVolume(text);
  if (!mount) return sys::Fail(mount.error());
  mounts_->push_back(std::move(*mount));
  return {};
}

std::string stringList::String() const {
  std::string s;
  for (size_t i = 0; i < list_->size(); ++i) {
    if (i > 0) s.push_back(',');
    s.append((*list_)[i]);
  }
  return s;
}

sys::Status refusedFlag::Set(std::string_view) {
  return sys::Fail(sys::Format("flag -%s is not supported: %s", name_, reason_));
}

namespace {

constexpr std::string_view kNoNetwork = "kestrune has no network isolation; the sandbox binds host ports directly";
constexpr std::string_view kNoLimits = "kestrune does not manage resources; use the host's limits (e.g. systemd)";
constexpr std::string_view kNoDetach = "detached instances are not implemented yet";

// Flags that users of other container tools reach for, recognised only to
// say why they have no place here; registered in this order.
constexpr struct {
  std::string_view name, reason;
} kRefused[] = {
    {"p", kNoNetwork},
    {"publish", kNoNetwork},
    {"network", "the network is the host's by contract; there is nothing to configure"},
    {"memory", kNoLimits},
    {"cpus", kNoLimits},
    {"user", "the sandbox always runs uid 0 mapped to the calling user"},
    {"d", kNoDetach},
    {"detach", kNoDetach},
};

}  // namespace

void refuse(FlagSet& flags, std::string name, std::string reason) {
  auto value = std::make_unique<refusedFlag>(name, reason);
  flags.Own(std::move(value), std::move(name), std::move(reason));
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

engine::EnvVar parseEnv(std::string_view text, const getenvFunc& getenv) {
  if (size_t eq = text.find('='); eq != std::string_view::npos)
    return engine::EnvVar{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  std::string key(text);
  std::string value = getenv(key);
  return engine::EnvVar{std::move(key), std::move(value)};
}

sys::Result<runOptions> parseRun(const Args& args, const getenvFunc& getenv) {
  FlagSet flags("run");
  runOptions opts;
  std::vector<std::string> envs;
  mountFlag volumes(&opts.Mounts, false);
  mountFlag tmpfs(&opts.Mounts, true);
  stringList envList(&envs);
  StringValue workdir(&opts.Workdir);
  BoolValue remove(&opts.Remove);
  flags.Var(&volumes, "v", "bind mount SRC:DEST[:ro]");
  flags.Var(&volumes, "volume", "bind mount SRC:DEST[:ro]");
  flags.Var(&tmpfs, "tmpfs", "empty tmpfs at DEST");
  flags.Var(&envList, "e", "environment variable KEY=VALUE");
  flags.Var(&envList, "env", "environment variable KEY=VALUE");
  flags.Var(&workdir, "w", "working directory inside the sandbox");
  flags.Var(&workdir, "workdir", "working directory inside the sandbox");
  flags.Var(&remove, "rm", "remove the instance afterwards");
  for (const auto& r : kRefused) refuse(flags, std::string(r.name), std::string(r.reason));

  if (auto parsed = flags.Parse(args); !parsed) return sys::Fail(parsed.error());
  if (!opts.Remove) return sys::Fail("persistent instances are not implemented yet; run with --rm");
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) return sys::Fail("no image specified");
  if (rest.size() == 1) return sys::Fail("no command specified (kestrune images carry no default command yet)");
  opts.Image = rest[0];
  opts.Command.assign(rest.begin() + 1, rest.end());
  for (const std::string& e : envs) opts.Env.push_back(parseEnv(e, getenv));
  if (!opts.Workdir.empty() && opts.Workdir[0] != '/')
    return sys::Fail(sys::Format("workdir must be an absolute path: %s", opts.Workdir));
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

int runCmd(const Args& args) {
  auto opts = parseRun(args, [](const std::string& key) { return sys::Getenv(key.c_str()); });
  if (!opts) return fail(opts.error());
  auto st = store::Default();
  if (!st) return fail(st.error());
  auto rootfs = st->RootFS(opts->Image);
  if (!rootfs) return fail(rootfs.error());
  engine::RunSpec spec{std::move(*rootfs), hostMounts(opts->Mounts), std::move(opts->Env), std::move(opts->Workdir),
                       std::move(opts->Command)};
  auto status = engine::Bwrap{}.Run(spec);
  if (!status) return fail(status.error());
  return *status;
}

}  // namespace cli
