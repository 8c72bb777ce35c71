// kestrune load against the real tar: every compression tar recognises, the
// order of the checks, the messages of a failed unpacking, what stays on disk,
// and two imports of one name started together.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "harness.h"
#include "sys/fs.h"

namespace {

using harness::Exists;
using harness::Outcome;
using harness::Q;
using harness::ReadFile;
using harness::TempDir;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One busybox root filesystem, packed once per run in every form the tests use.
// The archives name a foreign owner, so that an unpacking that kept owners
// would show.
class Archives {
 public:
  // Removed with its directory when the test program ends.
  static Archives& get() {
    static Archives a;
    return a;
  }
  bool ok = false;
  std::string realTar;
  std::string path(const std::string& file) const { return dir_ / file; }

 private:
  Archives() {
    realTar = harness::Found("tar");
    std::string root = dir_ / "rootfs";
    if (!harness::MakeBusyboxRootfs(root)) return;
    harness::WriteFile(root + "/etc/marker", "marker\n");
    const std::string plain = path("plain.tar");
    if (!harness::PackTar(root, plain, {"."}, {"--owner=4321", "--group=4321", "--numeric-owner"})) return;
    const struct {
      std::vector<std::string> compress;
      const char* file;
    } compressed[] = {{{"gzip", "-c"}, "gz.tar.gz"},
                      {{"gzip", "-c"}, "tgz.tgz"},
                      {{"xz", "-c"}, "xz.tar.xz"},
                      {{"bzip2", "-c"}, "bz2.tar.bz2"},
                      {{"zstd", "-q", "-c"}, "zst.tar.zst"}};
    for (const auto& c : compressed) {
      std::vector<std::string> args{c.compress.begin() + 1, c.compress.end()};
      args.push_back(plain);
      harness::Outcome o = harness::Run(c.compress[0], args);
      if (o.status != 0) return;
      harness::WriteFile(path(c.file), o.out);
    }
    ok = harness::Copy(path("gz.tar.gz"), path("Upper-1.0.TAR.GZ"));
  }
  TempDir dir_;
};

// A store and a working directory of one test.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Archives::get().ok) GTEST_SKIP() << "busybox, tar or a compressor is missing";
    ASSERT_TRUE(harness::MakeDirs(cwd()));
  }

  std::string home() const { return dir_ / "store"; }
  std::string cwd() const { return dir_ / "work"; }
  std::string images() const { return home() + "/images"; }
  std::string archive(const std::string& file = "plain.tar") const { return Archives::get().path(file); }

  Outcome load(std::vector<std::string> args, std::optional<std::string> path = {}) const {
    harness::Invocation inv;
    inv.args = {"load"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env.vars["KESTRUNE_HOME"] = home();
    inv.env.vars["HOME"] = dir_.path();
    inv.env.path = std::move(path);
    inv.cwd = cwd();
    return harness::Exec(inv);
  }

  // The entries of ROOT/images, hidden ones included, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (auto list = sys::ReadDir(images()))
      for (auto& e : *list) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // A directory of fake programs to put first on PATH; `tar` there is the
  // given shell script, which can hand over to the real one as $REAL_TAR.
  std::string fakeTar(const std::string& body) const {
    std::string bin = dir_ / "fakebin";
    EXPECT_TRUE(harness::MakeDirs(bin));
    harness::WriteFile(bin + "/tar", "#!/bin/sh\nREAL_TAR=" + Q(Archives::get().realTar) + "\n" + body, 0755);
    return harness::PathWith(bin);
  }

  TempDir dir_;
};

std::string errLine(const std::string& message) { return "kestrune: " + message + "\n"; }

TEST_F(LoadTest, FailuresInTheirOrderChangeNothing) {
  ASSERT_TRUE(harness::MakeDirs(images() + "/taken"));
  harness::WriteFile(images() + "/taken/mark", "keep\n");
  const std::string w = cwd();
  const std::string invalid = "(allowed: lowercase letters, digits, '.', '_', '-')";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{}, "load needs -i ARCHIVE"},
      {{"rootfs.tar"}, "load needs -i ARCHIVE"},
      {{"--name", "x", "rootfs.tar"}, "load needs -i ARCHIVE"},
      {{"-i", "a.tar", "extra"}, "unexpected argument \"extra\""},
      {{"-i", "a.tar", "extra", "--name", "x"}, "unexpected argument \"extra\""},
      {{"-i"}, "flag needs an argument: -i"},
      {{"--input"}, "flag needs an argument: -input"},
      {{"--force", "-i", "a.tar"}, "flag provided but not defined: -force"},
      // The name is checked before the archive, the archive before the store.
      {{"-i", "missing.tar", "--name", "Base"}, "invalid image name: \"Base\" " + invalid},
      {{"-i", "missing.tar", "--name", "-x"}, "invalid image name: \"-x\" " + invalid},
      {{"-i", ".tar.gz"}, "invalid image name: \"\" " + invalid},
      {{"-i", "base.tmp.tar"}, "invalid image name: \"base.tmp\" (the .tmp suffix is reserved for staging)"},
      {{"-i", "sub/../Missing.tar"}, "archive: stat " + w + "/Missing.tar: no such file or directory"},
      {{"-i", "missing.tar", "--name", "taken"}, "archive: stat " + w + "/missing.tar: no such file or directory"},
      {{"-i", archive(), "--name", "taken"}, "image \"taken\" already exists (remove it with: kestrune rmi taken)"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(o.err, errLine(c.message)) << label;
    EXPECT_EQ(o.out, "") << label;
    EXPECT_EQ(o.status, 125) << label;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
  EXPECT_EQ(ReadFile(images() + "/taken/mark"), "keep\n");
}

TEST_F(LoadTest, StoreRootIsResolvedBeforeTheNameIsChecked) {
  harness::Invocation inv;
  inv.args = {"load", "-i", ".tar.gz"};
  inv.cwd = cwd();
  Outcome o = harness::Exec(inv);
  EXPECT_EQ(o.err, errLine("cannot resolve the store root: $HOME is not defined"));
  EXPECT_EQ(o.status, 125);
}

TEST_F(LoadTest, ExistingImageOfAnyKindIsNeverReplaced) {
  ASSERT_TRUE(harness::MakeDirs(images() + "/dir"));
  ASSERT_TRUE(harness::MakeDirs(dir_ / "target"));
  harness::WriteFile(images() + "/file", "file\n");
  ASSERT_TRUE(harness::Symlink(dir_ / "target", images() + "/link"));
  ASSERT_TRUE(harness::Symlink(dir_ / "nowhere", images() + "/dangling"));
  for (std::string name : {"dir", "file", "link"}) {
    Outcome o = load({"-i", archive(), "--name", name});
    EXPECT_EQ(o.err, errLine("image \"" + name + "\" already exists (remove it with: kestrune rmi " + name + ")"));
    EXPECT_EQ(o.status, 125);
  }
  // A dangling link passes the check, and the final rename still refuses to
  // replace it.
  Outcome o = load({"-i", archive(), "--name", "dangling"});
  EXPECT_EQ(o.err, errLine("rename " + images() + "/dangling.tmp " + images() + "/dangling: file exists"));
  EXPECT_EQ(o.status, 125);

  EXPECT_EQ(entries(), (std::vector<std::string>{"dangling", "dir", "file", "link"}));
  EXPECT_EQ(ReadFile(images() + "/file"), "file\n");
  EXPECT_EQ(harness::ReadLink(images() + "/link"), dir_ / "target");
  EXPECT_EQ(harness::ReadLink(images() + "/dangling"), dir_ / "nowhere");
  EXPECT_EQ(harness::Entries(dir_ / "target"), std::vector<std::string>{});
}

TEST_F(LoadTest, EveryCompressionIsUnpackedAndOwnedByTheCaller) {
  struct Case {
    std::string file, name;
  } cases[] = {
      {"plain.tar", "plain"},
      {"gz.tar.gz", "gz"},
      {"tgz.tgz", "tgz"},
      {"xz.tar.xz", "xz"},
      {"bz2.tar.bz2", "bz2"},
      {"zst.tar.zst", "zst"},
      {"Upper-1.0.TAR.GZ", "upper-1.0"},
  };
  for (const auto& c : cases) {
    Outcome o = load({"-i", archive(c.file)});
    EXPECT_EQ(o.out, "Loaded image: " + c.name + "\n") << c.file;
    EXPECT_EQ(o.err, "") << c.file;
    EXPECT_EQ(o.status, 0) << c.file;
    std::string rootfs = images() + "/" + c.name + "/rootfs";
    EXPECT_EQ(ReadFile(rootfs + "/etc/marker"), "marker\n") << c.file;
    EXPECT_EQ(harness::ReadLink(rootfs + "/bin/sh"), "busybox") << c.file;
    EXPECT_EQ(harness::Find(rootfs, [](const harness::Node& n) { return n.st.st_uid != ::geteuid(); }),
              std::vector<std::string>{})
        << c.file;
  }
  EXPECT_EQ(harness::Kestrune({"images"}, home()).out, "bz2\ngz\nplain\ntgz\nupper-1.0\nxz\nzst\n");
  // No staging directory and no lock file stays behind.
  EXPECT_EQ(entries(), (std::vector<std::string>{"bz2", "gz", "plain", "tgz", "upper-1.0", "xz", "zst"}));
}

// A root filesystem packed from a running system holds device nodes in dev/.
// The sandbox mounts its own /dev over them, so they are left out (in every
// spelling of their names, nested ones too) and an ordinary user can load
// such an archive; dev itself is kept. The nodes are the host's own, which
// tar packs as nodes without opening them, so any user can build it.
TEST_F(LoadTest, DevicesBelowDevAreLeftOut) {
  const std::string tarball = dir_ / "system.tar";
  ASSERT_TRUE(harness::Copy(archive(), tarball));
  ASSERT_TRUE(harness::Succeeds("tar", {"-rf", tarball, "-C", "/", "--no-recursion", "--transform", "s,^,./,", "dev",
                                        "dev/zero", "dev/pts", "dev/pts/ptmx"}));
  ASSERT_TRUE(harness::Succeeds("tar", {"-rf", tarball, "-C", "/", "--no-recursion", "dev/null"}));
  ASSERT_TRUE(harness::Succeeds("tar", {"-rPf", tarball, "--no-recursion", "/dev/full"}));
  const std::string verbose = "\n" + harness::Run("tar", {"-tvf", tarball}).out;
  size_t devices = 0;
  for (size_t at = 0; (at = verbose.find("\nc", at)) != std::string::npos; ++at) ++devices;
  ASSERT_EQ(devices, 4u);
  Outcome o = load({"-i", tarball, "--name", "system"});
  ASSERT_EQ(o.out, "Loaded image: system\n") << o.err;
  const std::string rootfs = images() + "/system/rootfs";
  EXPECT_EQ(harness::Entries(rootfs + "/dev"), std::vector<std::string>{});
  EXPECT_TRUE(Exists(rootfs + "/bin/busybox"));

  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
  o = harness::Kestrune({"run", "--rm", "system", "sh", "-c", "test -c /dev/null && test -c /dev/zero && echo ok"},
                        home());
  EXPECT_EQ(o.out, "ok\n") << o.err;
  EXPECT_EQ(o.status, 0);
}

// What only root's tar would make: set-user-ID, set-group-ID and sticky
// bits, world-writable directories, device nodes outside dev/. Every import
// gets the modes an ordinary user's tar gives (under the umask, without those
// bits), which for an ordinary user is what it always was; a root import
// leaves out the device node, which still fails any other user's import.
TEST_F(LoadTest, WhatOnlyRootCouldMakeIsNotPublished) {
  const std::string src = dir_ / "priv", plain = dir_ / "bits.tar", withNode = dir_ / "node.tar";
  ASSERT_TRUE(harness::MakeDirs(src + "/shared"));
  ASSERT_TRUE(harness::MakeDirs(src + "/scratch"));
  harness::WriteFile(src + "/euid", "#!/bin/sh\n");
  ASSERT_TRUE(harness::Succeeds("tar", {"-cf", plain, "--no-recursion", "--mode=755", "."}, src));
  for (const auto& [mode, member] : std::initializer_list<std::pair<const char*, const char*>>{
           {"4755", "./euid"}, {"2775", "./shared"}, {"1777", "./scratch"}})
    ASSERT_TRUE(harness::Succeeds(
        "tar", {"-rf", plain, "--no-recursion", "--owner=0", "--group=0", std::string("--mode=") + mode, member}, src));
  ASSERT_TRUE(harness::Copy(plain, withNode));
  ASSERT_TRUE(harness::Succeeds(
      "tar", {"-rf", withNode, "-C", "/", "--no-recursion", "--transform", "s,^dev/null,./disk,", "dev/null"}));
  const mode_t umask = ::umask(022);
  auto listing = [](const std::string& root) { return harness::Tree(root, {.size = false, .modified = false}); };
  const std::string want = ". d 755\neuid f 755\nscratch d 755\nshared d 755\n";

  Outcome o = load({"-i", plain, "--name", "bits"});
  ASSERT_EQ(o.out, "Loaded image: bits\n") << o.err;
  EXPECT_EQ(listing(images() + "/bits/rootfs"), want);
  o = load({"-i", withNode, "--name", "node"});
  if (::geteuid() == 0) {
    ASSERT_EQ(o.out, "Loaded image: node\n") << o.err;
    EXPECT_EQ(listing(images() + "/node/rootfs"), want);
  } else {
    // tar's own words follow kestrune's line; they name the node.
    const std::string line = "kestrune: unpacking " + withNode + " failed: exit status 2\n";
    EXPECT_TRUE(o.err.starts_with(line)) << o.err;
    EXPECT_NE(o.err.find("disk", line.size()), std::string::npos) << o.err;
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(entries(), std::vector<std::string>{"bits"});
    // As tar made it before, when it was given nothing but --no-same-owner.
    const std::string scratch = dir_ / "bare";
    ASSERT_TRUE(harness::MakeDir(scratch));
    ASSERT_TRUE(harness::Succeeds("tar", {"--no-same-owner", "-xf", plain, "-C", scratch}));
    EXPECT_EQ(listing(scratch), want);
  }
  ::umask(umask);
}

TEST_F(LoadTest, LoadedImageRuns) {
  ASSERT_EQ(load({"-i", archive("gz.tar.gz"), "--name", "demo"}).status, 0);
  Outcome o = harness::Kestrune(
      {"run", "--rm", "demo", "/bin/sh", "-c", "id -u; cat /etc/marker; stat -c %u /bin/busybox"}, home());
  if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
  EXPECT_EQ(o.out, "0\nmarker\n0\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.status, 0);
}

TEST_F(LoadTest, ImageJsonRecordsTheAbsoluteSource) {
  ASSERT_TRUE(harness::Copy(archive(), cwd() + "/base.tar"));
  auto before = std::chrono::system_clock::now();
  Outcome o = load({"-i", "./base.tar"});
  ASSERT_EQ(o.out, "Loaded image: base\n") << o.err;
  std::string json = ReadFile(images() + "/base/image.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(json, m,
                               std::regex("\\{\n  \"name\": \"base\",\n  \"source\": \"([^\"]*)\",\n"
                                          "  \"createdAt\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d)"
                                          "(\\.\\d{0,8}[1-9])?Z\"\n\\}\n")))
      << json;
  EXPECT_EQ(m[1].str(), cwd() + "/base.tar");
  // The stamp is UTC and taken during the import.
  char stamp[32];
  std::time_t t = std::chrono::system_clock::to_time_t(before);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
  EXPECT_GE(m[2].str(), std::string(stamp));
  struct stat st;
  ASSERT_EQ(stat((images() + "/base/image.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);

  // Characters that must not appear raw in JSON meant for pages and scripts.
  std::string odd = cwd() + "/a<b&c\"d.tar";
  ASSERT_TRUE(harness::Copy(archive(), odd));
  ASSERT_EQ(load({"-i", "a<b&c\"d.tar", "--name", "odd"}).status, 0);
  EXPECT_NE(
      ReadFile(images() + "/odd/image.json").find("  \"source\": \"" + cwd() + "/a\\u003cb\\u0026c\\\"d.tar\",\n"),
      std::string::npos)
      << ReadFile(images() + "/odd/image.json");
}

TEST_F(LoadTest, TarGetsExactlyTheAbsoluteArchiveAndNoInput) {
  std::string log = dir_ / "tar.log";
  std::string path = fakeTar("printf '%s\\n' \"$@\" > " + Q(log) + "\nreadlink /proc/self/fd/0 >> " + Q(log) +
                             "\nexec \"$REAL_TAR\" \"$@\"\n");
  ASSERT_TRUE(harness::Copy(archive(), cwd() + "/-x.tar"));
  Outcome o = load({"-i", "-x.tar", "--name", "dash"}, path);
  ASSERT_EQ(o.out, "Loaded image: dash\n") << o.err;
  EXPECT_EQ(ReadFile(log),
            "--no-same-owner\n--no-same-permissions\n--anchored\n--no-wildcards-match-slash\n--exclude=dev/"
            "*\n--exclude=./dev/*\n"
            "--exclude=/dev/*\n-xf\n" +
                cwd() + "/-x.tar\n-C\n/proc/self/fd/4\n/dev/null\n");
  EXPECT_NE(ReadFile(images() + "/dash/image.json").find("\"source\": \"" + cwd() + "/-x.tar\""), std::string::npos);
  EXPECT_TRUE(Exists(images() + "/dash/rootfs/bin/busybox"));
}

TEST_F(LoadTest, InputFlagsAreOneValueAndAnEmptyNameIsDerived) {
  ASSERT_TRUE(harness::Copy(archive(), cwd() + "/a.tar"));
  ASSERT_TRUE(harness::Copy(archive(), cwd() + "/b.tar"));
  struct Case {
    std::vector<std::string> args;
    std::string name, source;
  } cases[] = {
      {{"-i", "a.tar", "-i", "b.tar"}, "b", "b.tar"},
      {{"-i", "a.tar", "--input", "b.tar", "--name", "c"}, "c", "b.tar"},
      {{"-input=b.tar", "-i", "a.tar", "--name", "d"}, "d", "a.tar"},
      {{"--input", "a.tar", "--name", "e", "--name", "f"}, "f", "a.tar"},
      {{"-i", "a.tar", "--name", ""}, "a", "a.tar"},
  };
  for (const auto& c : cases) {
    Outcome o = load(c.args);
    EXPECT_EQ(o.out, "Loaded image: " + c.name + "\n") << o.err;
    EXPECT_NE(ReadFile(images() + "/" + c.name + "/image.json").find("\"source\": \"" + cwd() + "/" + c.source + "\""),
              std::string::npos)
        << c.name;
  }
}

TEST_F(LoadTest, LeftoverStagingIsClearedWithoutFollowingLinks) {
  std::string outside = dir_ / "outside";
  harness::WriteFile(outside, "precious\n");
  const std::string staging = images() + "/alpine.tmp";
  ASSERT_TRUE(harness::MakeDirs(staging + "/rootfs/usr/lib"));
  harness::WriteFile(staging + "/rootfs/usr/lib/half", "half\n");
  harness::WriteFile(staging + "/image.json", "old\n");
  ASSERT_TRUE(harness::Symlink(outside, staging + "/rootfs/link"));
  ASSERT_TRUE(harness::Symlink(dir_.path(), staging + "/rootfs/dirlink"));
  Outcome o = load({"-i", archive(), "--name", "alpine"});
  EXPECT_EQ(o.out, "Loaded image: alpine\n") << o.err;
  EXPECT_FALSE(Exists(images() + "/alpine/rootfs/usr/lib/half"));
  EXPECT_FALSE(Exists(images() + "/alpine/rootfs/link"));
  EXPECT_NE(ReadFile(images() + "/alpine/image.json"), "old\n");
  EXPECT_EQ(ReadFile(outside), "precious\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"alpine"});
}

TEST_F(LoadTest, FailedUnpackingCarriesTarsMessagesAndLeavesNoStaging) {
  std::string bad = cwd() + "/bad.tar";
  harness::WriteFile(bad, "this is not an archive\n");
  std::string scratch = dir_ / "scratch";
  ASSERT_TRUE(harness::MakeDirs(scratch));
  // What tar itself says about this file, with the same argument vector.
  const Outcome tar =
      harness::Run("tar", {"--no-same-owner", "--anchored", "--no-wildcards-match-slash", "--exclude=dev/*",
                           "--exclude=./dev/*", "--exclude=/dev/*", "-xf", bad, "-C", scratch});
  int tarStatus = tar.status;
  std::string tarSays = trimmed(tar.out + tar.err);
  ASSERT_NE(tarStatus, 0);
  ASSERT_NE(tarSays, "");

  Outcome o = load({"-i", "bad.tar"});
  EXPECT_EQ(o.err,
            "kestrune: unpacking " + bad + " failed: exit status " + std::to_string(tarStatus) + "\n" + tarSays + "\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(entries(), std::vector<std::string>{});

  // A directory is no archive, and is not handed to tar.
  o = load({"-i", ".", "--name", "dir"});
  EXPECT_EQ(o.err, "kestrune: \"" + cwd() + "\" is a directory, not an archive\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(entries(), std::vector<std::string>{});

  // No tar at all: the captured output is empty, so an empty line follows.
  std::string empty = dir_ / "emptybin";
  ASSERT_TRUE(harness::MakeDirs(empty));
  o = load({"-i", "bad.tar"}, empty);
  EXPECT_EQ(o.err, "kestrune: unpacking " + bad + " failed: exec: \"tar\": executable file not found in $PATH\n\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Archives whose import fails: unpacking fails after tar has made
// directories the caller may not write into or enter (tar gives a directory
// its mode once it is full), or tar succeeds on something that holds no
// files. The failed import removes all it made, does not follow a link to a
// read-only directory outside, and the next import of the name succeeds.
TEST_F(LoadTest, FailedImportLeavesNothingThatBlocksTheName) {
  const std::string outside = dir_ / "outside";
  ASSERT_TRUE(harness::MakeDirs(outside));
  harness::WriteFile(outside + "/keep", "keep\n");
  ASSERT_TRUE(harness::Chmod(outside, 0555));
  // Each case makes the archive T in a directory of its own, SRC, giving the
  // members their modes as it packs them: tar ARGS run there. `fail` appends
  // y, a hard link to a file the archive does not hold, which tar cannot make.
  using Pack = std::function<void(const std::string& src, const std::string& T)>;
  auto tar = [](const std::string& src, const std::vector<std::string>& args) {
    return harness::Succeeds("tar", args, src);
  };
  // The directory DIR of SRC holding the file f.
  auto dirWithFile = [](const std::string& src, const std::string& dir) {
    ASSERT_TRUE(harness::MakeDirs(src + "/" + dir));
    harness::WriteFile(src + "/" + dir + "/f", "f\n");
  };
  auto fail = [&](const std::string& src, const std::string& T) {
    harness::WriteFile(src + "/x", "x\n");
    ASSERT_TRUE(harness::Link(src + "/x", src + "/y"));
    ASSERT_TRUE(tar(src, {"-rf", T, "--no-recursion", "./x", "./y"}));
    ASSERT_TRUE(tar(src, {"--delete", "-f", T, "./x"}));
  };
  const std::string failed = "failed: exit status 2\n", empty = "holds no files\n";
  struct Case {
    const char* what;
    Pack pack;         // none: the archive is /dev/zero
    std::string want;  // ends the error line that begins with the archive
  } cases[] = {
      {"read-only directory",
       [&](const std::string& src, const std::string& T) {
         dirWithFile(src, "ro");
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "--mode=555", "./ro"}));
         ASSERT_TRUE(tar(src, {"-rf", T, "./ro/f"}));
         fail(src, T);
       },
       failed},
      {"nested unreadable directories",
       [&](const std::string& src, const std::string& T) {
         dirWithFile(src, "a/b");
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "--mode=311", "./a"}));
         ASSERT_TRUE(tar(src, {"-rf", T, "--no-recursion", "--mode=000", "./a/b"}));
         ASSERT_TRUE(tar(src, {"-rf", T, "./a/b/f"}));
         fail(src, T);
       },
       failed},
      {"directory that cannot be searched",
       [&](const std::string& src, const std::string& T) {
         dirWithFile(src, "ns");
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "--mode=666", "./ns"}));
         ASSERT_TRUE(tar(src, {"-rf", T, "./ns/f"}));
         fail(src, T);
       },
       failed},
      {"read-only root",
       [&](const std::string& src, const std::string& T) {
         dirWithFile(src, "d");
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "--mode=555", ".", "./d"}));
         ASSERT_TRUE(tar(src, {"-rf", T, "./d/f"}));
         fail(src, T);
       },
       failed},
      {"link to a read-only directory outside",
       [&](const std::string& src, const std::string& T) {
         ASSERT_TRUE(harness::Symlink(outside, src + "/out"));
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "./out"}));
         ASSERT_TRUE(harness::MakeDir(src + "/ro"));
         ASSERT_TRUE(tar(src, {"-rf", T, "--no-recursion", "--mode=555", "./ro"}));
         fail(src, T);
       },
       failed},
      {"all zeros", [](const std::string&, const std::string& T) { harness::WriteFile(T, std::string(1 << 20, '\0')); },
       empty},
      // tar itself refuses an empty file.
      {"zero length", [](const std::string&, const std::string& T) { harness::WriteFile(T, ""); }, failed},
      {"only the root directory",
       [&](const std::string& src, const std::string& T) {
         ASSERT_TRUE(tar(src, {"-cf", T, "--no-recursion", "--mode=555", "."}));
       },
       empty},
      {"the zero device", nullptr, empty},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string src = dir_ / ("src" + std::to_string(n));
    const std::string tarball = !c.pack ? "/dev/zero" : dir_ / ("fail" + std::to_string(n) + ".tar");
    ++n;
    if (c.pack) {
      ASSERT_TRUE(harness::MakeDir(src));
      c.pack(src, tarball);
      ASSERT_FALSE(HasFatalFailure());
    }
    Outcome o = load({"-i", tarball, "--name", "rof"});
    const std::string head =
        c.want == failed ? "kestrune: unpacking " + tarball + " " : "kestrune: archive " + tarball + " ";
    if (c.want == failed) {
      EXPECT_TRUE(o.err.starts_with(head + c.want)) << o.err;
    } else {
      EXPECT_EQ(o.err, head + c.want);
    }
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(entries(), std::vector<std::string>{}) << "the staging directory or the lock stayed";
    EXPECT_EQ(harness::Kestrune({"images"}, home()).out, "");
    EXPECT_EQ(harness::Mode(outside), 0555);
    EXPECT_EQ(harness::Entries(outside), std::vector<std::string>{"keep"});

    o = load({"-i", archive(), "--name", "rof"});
    EXPECT_EQ(o.out, "Loaded image: rof\n") << o.err;
    EXPECT_EQ(entries(), std::vector<std::string>{"rof"});
    ASSERT_TRUE(harness::RemoveTree(images() + "/rof"));
  }
}

TEST_F(LoadTest, HowTarEndedAndItsTrimmedOutputAreShown) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"printf '\\n  half written \\n\\n'; exit 3\n", "exit status 3\nhalf written"},
      {"echo to stdout; echo to stderr >&2; exit 1\n", "exit status 1\nto stdout\nto stderr"},
      {"echo dying; kill -9 $$\n", "signal: killed\ndying"},
      // What it says of a member's name reaches the terminal escaped.
      {"printf 'x\\033]0;owned\\007: Cannot open\\n'; exit 2\n", "exit status 2\nx\\x1b]0;owned\\a: Cannot open"},
      // At most 20 lines of tar's output are shown; the first line is kept as it is.
      {"seq 20; exit 2\n", "exit status 2\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20"},
      {"seq 21; exit 2\n",
       "exit status 2\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n"
       "(1 more line of tar's output left out)"},
      {"echo; seq 38822; echo; exit 2\n",
       "exit status 2\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13\n14\n15\n16\n17\n18\n19\n20\n"
       "(38802 more lines of tar's output left out)"},
  };
  for (const auto& c : cases) {
    Outcome o = load({"-i", archive(), "--name", "x"}, fakeTar(c.body));
    EXPECT_EQ(o.err, "kestrune: unpacking " + archive() + " failed: " + c.want + "\n");
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

// tar for the image "slow" unpacks and then, the first time only, waits for
// the test to let it finish; for the image "killed" it unpacks and then kills
// kestrune. The last argument names the directory it unpacks into, passed
// to it as a descriptor.
constexpr const char* controlledTar = R"(
"$REAL_TAR" "$@" || exit $?
for rootfs; do :; done
rootfs=$(readlink "$rootfs")
case "$rootfs" in
*/slow.tmp/rootfs)
  if mkdir "$CONTROL/claimed" 2>/dev/null; then
    touch "$CONTROL/started"
    i=0
    while [ ! -e "$CONTROL/release" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
  fi ;;
*/killed.tmp/rootfs)
  kill -9 $PPID ;;
esac
)";

// The tasks of a batch job that all load one image: the later ones wait for
// the import that runs, then report the image it published.
TEST_F(LoadTest, SecondImportOfOneNameWaitsForTheFirstWhileOthersProceed) {
  std::string control = dir_ / "control";
  ASSERT_TRUE(harness::MakeDirs(control));
  std::string path = fakeTar(std::string("CONTROL=") + Q(control) + "\n" + controlledTar);

  Outcome first;
  std::jthread slow([&] { first = load({"-i", archive(), "--name", "slow"}, path); });
  for (int i = 0; i < 400 && !Exists(control + "/started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(Exists(control + "/started"));

  Outcome second;
  std::atomic<bool> secondDone = false;
  std::jthread waiting([&] {
    second = load({"-i", archive("gz.tar.gz"), "--name", "slow"}, path);
    secondDone = true;
  });
  Outcome other = load({"-i", archive(), "--name", "other"}, path);
  EXPECT_EQ(other.out, "Loaded image: other\n") << other.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(secondDone);
  // The first import's tree is untouched.
  EXPECT_TRUE(Exists(images() + "/slow.tmp/rootfs/bin/busybox"));

  harness::WriteFile(control + "/release", "");
  slow.join();
  waiting.join();
  EXPECT_EQ(first.out, "Loaded image: slow\n") << first.err;
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(second.err, errLine("image \"slow\" already exists (remove it with: kestrune rmi slow)"));
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.status, 125);
  EXPECT_TRUE(Exists(images() + "/slow/rootfs/etc/marker"));
  EXPECT_NE(ReadFile(images() + "/slow/image.json").find("\"source\": \"" + archive() + "\""), std::string::npos);
  EXPECT_EQ(entries(), (std::vector<std::string>{"other", "slow"}));
}

TEST_F(LoadTest, ImportKilledMidwayBlocksNothing) {
  std::string path = fakeTar(std::string("CONTROL=/nonexistent\n") + controlledTar);
  Outcome killed = load({"-i", archive(), "--name", "killed"}, path);
  EXPECT_EQ(killed.status, 128 + 9);
  // The image never appeared; its staging directory and lock file remain.
  EXPECT_EQ(entries(), (std::vector<std::string>{".killed.lock", "killed.tmp"}));
  EXPECT_EQ(harness::Kestrune({"images"}, home()).out, "");

  Outcome again = load({"-i", archive("xz.tar.xz"), "--name", "killed"});
  EXPECT_EQ(again.out, "Loaded image: killed\n") << again.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"killed"});
}

// What tar starts may outlive kestrune and tar. As long as it lives it could
// still write into the staging directory, so the name stays locked.
TEST_F(LoadTest, NameStaysLockedWhileAChildOfAKilledImportLives) {
  const std::string pidFile = dir_ / "writer.pid";
  std::string path = fakeTar("sleep 1000 &\necho $! > " + Q(pidFile) + "\nkill -9 $PPID\n");
  Outcome killed = load({"-i", archive(), "--name", "held"}, path);
  EXPECT_EQ(killed.status, 128 + 9);
  const std::string writer = trimmed(ReadFile(pidFile));
  ASSERT_FALSE(writer.empty());

  // The next load waits for it, and then imports its own archive.
  Outcome o;
  std::atomic<bool> done = false;
  std::jthread next([&] {
    o = load({"-i", archive(), "--name", "held"});
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done);
  EXPECT_EQ(::kill(std::stoi(writer), SIGKILL), 0);
  next.join();
  EXPECT_EQ(o.out, "Loaded image: held\n") << o.err;
  EXPECT_EQ(entries(), std::vector<std::string>{"held"});
}

// A store of its own for archives built to break out.
class HostileArchive : public harness::StoreTest {};

// Archives built to break out of the staging directory: a link to the
// outside followed by a file through it, and a tree deeper than one path can
// name whose tail is corrupt. tar keeps everything inside, the failed import
// leaves no staging directory, and nothing outside the store changes.
TEST_F(HostileArchive, NothingIsWrittenOutsideTheStaging) {
  const std::string outside = t_ / "outside";
  ASSERT_TRUE(harness::MakeDirs(outside));
  const std::string a = t_ / "a";
  // First the link, then a file below it: an unpacker that follows the link
  // writes outside.
  std::string escape = t_ / "escape.tar";
  ASSERT_TRUE(harness::MakeDirs(a + "/1"));
  ASSERT_TRUE(harness::MakeDirs(a + "/2/evil"));
  ASSERT_TRUE(harness::Symlink(outside, a + "/1/evil"));
  harness::WriteFile(a + "/2/evil/pwned", "pwned\n");
  ASSERT_TRUE(harness::PackTar(a + "/1", escape, {"evil"}));
  ASSERT_TRUE(harness::Succeeds("tar", {"-rf", escape, "-C", a + "/2", "evil/pwned"}));
  // A 2,000-deep tree (about what tar can name), cut off at three quarters.
  TempDir deepSource;
  std::string deep = t_ / "deep.tar";
  std::string path = deepSource.path();
  for (int i = 0; i < 2000; ++i) path += "/d";
  ASSERT_TRUE(harness::MakeDirs(path));
  ASSERT_TRUE(harness::PackTar(deepSource.path(), deep, {"d"}));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  ASSERT_TRUE(harness::Truncate(deep, st.st_size * 3 / 4));

  ASSERT_TRUE(harness::MakeDirs(home()));
  std::string before = snapshot(home());
  Outcome o = kestrune({"load", "-i", escape, "--name", "escape"});
  if (o.status != 0) {
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(harness::ErrorLines(o.err), 1) << o.err;
    EXPECT_FALSE(Exists(images() + "/escape"));
    EXPECT_FALSE(harness::AnyStaging(images()));
  }
  EXPECT_EQ(harness::Entries(outside), std::vector<std::string>{});

  o = kestrune({"load", "-i", deep, "--name", "deep"});
  EXPECT_EQ(o.status, 125) << o.err.substr(0, 300);
  EXPECT_TRUE(o.err.starts_with("kestrune: unpacking " + deep + " failed: ")) << o.err.substr(0, 300);
  EXPECT_FALSE(Exists(images() + "/deep"));
  EXPECT_FALSE(harness::AnyStaging(images())) << "the deep staging tree was left";
  EXPECT_TRUE(snapshot(home()) == before) << "something outside the store changed";
}

}  // namespace
