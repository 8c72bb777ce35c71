/*
 * Prepares on disk what tests run against, mostly by starting outside programs and turning their
 * exit status into a bool. MakeBusyboxRootfs is the base step: the archive packs its tree and the
 * image puts it beside an image.json. A failed build prints the program's output to standard
 * error, since the bool carries no reason. The probe and the answers about bwrap are worked out at
 * the first call and kept in function statics, so a failure is also kept until the process ends.
 */
#include "harness/fixtures.h"

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "harness/exec.h"
#include "harness/files.h"

namespace harness {

bool AnyStaging(const std::string& images) {
  for (const std::string& n : Entries(images))
    if (n.ends_with(".tmp")) return true;
  return false;
}

int ErrorLines(const std::string& err) {
  int n = 0;
  // The prefix is 10 bytes long, so each step resumes just past a match. It counts only at the
  // start of a line: "kestrune: a\nx kestrune: b\n" gives 1.
  for (size_t at = 0; (at = err.find("kestrune: ", at)) != std::string::npos; at += 10)
    if (at == 0 || err[at - 1] == '\n') ++n;
  return n;
}

std::string RootfsScript() {
  const char* s = std::getenv("KESTRUNE_ROOTFS_SCRIPT");
  return s && *s ? s : KESTRUNE_ROOTFS_SCRIPT_DEFAULT;
}

namespace {

// Runs a program a fixture needs; what it printed reaches the test's log
// when it fails.
bool build(const std::string& program, const std::vector<std::string>& args) {
  Outcome o = Run(program, args);
  if (o.status != 0) std::cerr << program << " failed (status " << o.status << "): " << o.out << o.err;
  return o.status == 0;
}

}  // namespace

bool MakeBusyboxRootfs(const std::string& dir) { return build(RootfsScript(), {dir}); }

bool MakeBusyboxArchive(const std::string& dir, const std::string& archive) {
  return MakeBusyboxRootfs(dir) && build("tar", {"-cf", archive, "-C", dir, "."});
}

::testing::AssertionResult PackTar(const std::string& dir, const std::string& archive,
                                   const std::vector<std::string>& members, const std::vector<std::string>& options) {
  std::vector<std::string> args = options;
  // tar applies -C to the names after it, so the members must come last to be looked up in `dir`.
  args.insert(args.end(), {"-cf", archive, "-C", dir});
  args.insert(args.end(), members.begin(), members.end());
  return Succeeds("tar", args);
}

bool MakeImage(const std::string& home, const std::string& name) {
  std::string dir = home + "/images/" + name;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return false;
  WriteFile(dir + "/image.json", "{}\n");
  return MakeBusyboxRootfs(dir + "/rootfs");
}

bool EnsureUser(const std::string& name) {
  // The same test may run in two passes at once: the other's useradd holds
  // the lock on the user database for a moment, or has made the user.
  for (int i = 0; i < 50 && !getpwnam(name.c_str()); ++i) {
    if (Run("useradd", {"--create-home", "--shell", "/bin/sh", name}).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reached after some five seconds of sleeps, or once the user exists. The last try goes through
  // build so that its error gets printed.
  return getpwnam(name.c_str()) || build("useradd", {"--create-home", "--shell", "/bin/sh", name});
}

bool CopyBinary(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy_file(Binary(), path, fs::copy_options::overwrite_existing, ec);
  // Set explicitly, since the copy takes its mode from the source, which other users may be unable
  // to run.
  return !ec && ::chmod(path.c_str(), 0755) == 0;
}

std::string IsolationProbe() {
  // Static like the probe, so that the directory and the program in it last until the process
  // exits.
  static TempDir dir;
  static std::string probe = [] {
    const char* given = std::getenv("KESTRUNE_PROBE_SOURCE");
    std::string source = given && *given ? given : KESTRUNE_PROBE_SOURCE_DEFAULT;
    std::string out = dir / "isolation_probe";
    return build("gcc", {"-O2", "-static", "-o", out, source}) ? out : "";
  }();
  return probe;
}

bool BwrapWorks() {
  static const bool works = Run("bwrap", {"--unshare-user", "--uid", "0", "--gid", "0", "--ro-bind", "/", "/", "--proc",
                                          "/proc", "--dev", "/dev", "true"})
                                .status == 0;
  return works;
}

bool BwrapHasOverlay() {
  static const bool has = [] {
    Outcome o = Run("bwrap", {"--help"});
    return (o.out + o.err).find("--tmp-overlay") != std::string::npos;
  }();
  return has;
}

bool OwnMountNamespace() {
  // A new namespace inherits the propagation of its mounts; without making them private,
  // recursively, mounts made here could still spread to the host through shared ones.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace harness
