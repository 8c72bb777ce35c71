/*
 * Turns the text given to a run flag into a change of RunOptions, and holds the table that ties
 * flag names to these setters. Each Set judges its text first and appends through a member pointer
 * once the text has passed, so a refused value leaves the options untouched. Volumes, tmpfs mounts
 * and device nodes are pointed at one list, which makes flag order the mount order. Environment
 * texts and CDI names are stored as given, to be expanded or looked up after parsing.
 */
#include "cli/run_flags.h"

#include <sys/stat.h>

#include <cerrno>

#include "cdi/cdi.h"
#include "cli/internal.h"
#include "sys/format.h"
#include "sys/text.h"

namespace cli {

sys::Status Volume::Set(RunOptions& options, std::string_view, std::string_view text) const {
  // The error speaks of the text alone; the parser puts the flag's name and the refused value in
  // front of it.
  auto mount = parseVolume(text);
  if (!mount) return sys::Fail(mount.error());
  (options.*to).push_back(std::move(*mount));
  return {};
}

sys::Status Tmpfs::Set(RunOptions& options, std::string_view, std::string_view text) const {
  // The emptiness test must come first, since text[0] does not exist in an empty view. Apart from
  // the leading slash the path is not judged or normalised: "/x/../y/" is stored as it stands.
  if (text.empty() || text[0] != '/')
    return sys::Fail(sys::Format("tmpfs destination must be an absolute path: %s", text));
  (options.*to).push_back(engine::Mount{engine::MountMode::Tmpfs, "", std::string(text)});
  return {};
}

sys::Status Device::Set(RunOptions& options, std::string_view, std::string_view text) const {
  // A CDI name has no leading slash, so parseDevice would refuse it; this branch has to come
  // first. The mount count stored with the name is its place: after one -v, "acme.com/gpu=all" is
  // kept as {1, "acme.com/gpu=all"}.
  if (cdi::LooksQualified(text)) {
    // Looking qualified is not enough: "acme.com/gp u=0" gets this far and fails here, while its
    // flag is still at hand for the message.
    if (auto ok = cdi::CheckQualifiedName(text); !ok) return ok;
    (options.*cdi).emplace_back((options.*mounts).size(), std::string(text));
    return {};
  }
  auto mount = parseDevice(text);
  if (!mount) return sys::Fail(mount.error());
  (options.*mounts).push_back(std::move(*mount));
  return {};
}

sys::Status SpecDir::Set(RunOptions& options, std::string_view, std::string_view text) const {
  // Nothing else is checked here: a relative directory such as "rel" is kept as given.
  if (text.empty()) return sys::Fail("the directory must not be empty");
  (options.*to).emplace_back(text);
  return {};
}

sys::Status EnvText::Set(RunOptions& options, std::string_view, std::string_view text) const {
  // An -e text needs at least one character before any '=', so "=x" and "==" both fail. A file
  // name may start with '=', which is why file skips the test.
  if (!file && (text.empty() || text[0] == '=')) return sys::Fail("environment variable name must not be empty");
  (options.*to).push_back(EnvSource{file, std::string(text)});
  return {};
}

namespace {

constexpr std::string_view noNetwork = "kestrune has no network isolation; the sandbox binds host ports directly";
constexpr std::string_view noLimits = "kestrune does not manage resources; use the host's limits (e.g. systemd)";
constexpr std::string_view noDetach = "detached instances are not implemented yet";

// --cdi-spec-dir, --writable-tmpfs, --env-file and -it are hidden: the
// usage text stays short, and the man page has them.
constexpr RunFlag runFlagTable[] = {
    {.names = {"-v", "--volume"},
     .type = Volume{&RunOptions::Mounts},
     .value = "SRC:DEST[:ro]",
     .help = "bind mount (repeatable; -v and --tmpfs apply in flag order)",
     .complete = Complete::Volume},
    {.names = {"--tmpfs"},
     .type = Tmpfs{&RunOptions::Mounts},
     .value = "DEST",
     .help = "empty tmpfs at DEST (repeatable)",
     .complete = Complete::Inside},
    {.names = {"--device"},
     .type = Device{&RunOptions::Mounts, &RunOptions::CdiDevices},
     .value = "PATH",
     .help = "the host's device node PATH, usable at PATH inside (repeatable)",
     .complete = Complete::Files},
    {.names = {"--cdi-spec-dir"},
     .type = SpecDir{&RunOptions::CdiSpecDirs},
     .value = "DIR",
     .help = "read the CDI specs from DIR instead of /etc/cdi and /var/run/cdi",
     .hidden = true,
     .complete = Complete::Dirs},
    {.names = {"--writable-tmpfs"},
     .type = Bool{&RunOptions::WritableRoot},
     .help = "writable root; what the command writes there is gone afterwards",
     .hidden = true},
    {.names = {"-e", "--env"},
     .type = EnvText{&RunOptions::EnvSources},
     .value = "KEY=VALUE",
     .help = "set an environment variable (KEY alone copies it from the host)",
     .complete = Complete::EnvNames},
    {.names = {"--env-file"},
     .type = EnvText{&RunOptions::EnvSources, true},
     .value = "FILE",
     .help = "set the KEY=VALUE lines of FILE",
     .hidden = true,
     .complete = Complete::Files},
    {.names = {"-w", "--workdir"},
     .type = Text{&RunOptions::Workdir},
     .value = "DIR",
     .help = "working directory inside the sandbox (default /)",
     .complete = Complete::Inside},
    {.names = {"--rm"},
     .type = Bool{&RunOptions::Remove},
     .help = "remove the instance afterwards (currently required)"},
    {.names = {"-i", "--interactive"},
     .type = Bool{&RunOptions::Interactive},
     .help = "the command reads your standard input (default: the null device)"},
    {.names = {"-t", "--tty"}, .type = Bool{&RunOptions::Tty}, .help = "the command uses your terminal as its own"},
    {.names = {"-it", "-ti"},
     .type = Bools{&RunOptions::Interactive, &RunOptions::Tty},
     .help = "-i and -t at once",
     .hidden = true},
    // Flags that users of other container tools reach for, recognised only
    // to say why they have no place here.
    {.names = {"-p", "--publish"}, .type = Refused{noNetwork}},
    {.names = {"--network"}, .type = Refused{"the network is the host's by contract; there is nothing to configure"}},
    {.names = {"--memory"}, .type = Refused{noLimits}},
    {.names = {"--cpus"}, .type = Refused{noLimits}},
    {.names = {"--user"}, .type = Refused{"the sandbox always runs uid 0 mapped to the calling user"}},
    {.names = {"-d", "--detach"}, .type = Refused{noDetach}},
};

}  // namespace

// The table has static storage, so the span and iterators into it stay valid for the whole run of
// the program.
std::span<const RunFlag> runFlags() { return runFlagTable; }

std::string runFlagUsage() { return usageLines(runFlags()); }

sys::Result<engine::Mount> parseVolume(std::string_view text) {
  // ":" cannot be escaped: no path holding one can be bound.
  std::vector<std::string_view> parts = sys::Split(text, ':');
  // Below two parts there would be no parts[1] to read: "/a" splits into one, "/a:/b" into two,
  // and "/a:/b:ro:x" into four.
  if (parts.size() != 2 && parts.size() != 3)
    return sys::Fail(sys::Format("invalid volume %q, expected SRC:DEST[:ro]", text));
  engine::Mount m{engine::MountMode::Bind, std::string(parts[0]), std::string(parts[1])};
  if (parts.size() == 3) {
    // The option is judged before the paths, so "a:b:x" is refused for "x" and not for its
    // relative source. The match is exact: "RO" fails, and so does the empty third part of
    // "/a:/b:". "rw" is accepted and leaves the mode at Bind.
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
  // stat needs a text that ends in a NUL, which a string_view does not promise.
  std::string path(text);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys::Fail(sys::Error(sys::Reason(errno), errno));
  // stat has followed links, so a link to a device passes, and the mount keeps the link's own
  // path. Directories, regular files, pipes and sockets are refused.
  if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) return sys::Fail("not a character or block device");
  return engine::Mount{engine::MountMode::DevBind, path, path};
}

}  // namespace cli
