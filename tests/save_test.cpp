// kestrune save: an image written as one OCI image archive, loaded back by
// kestrune as the same tree (entry by entry, with times) and read by skopeo;
// the file appears whole or not at all; the image is held against rmi while
// it is read; errors are one line and 125.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "harness.h"
#include "images.h"
#include "sys/fs.h"

namespace {

using harness::Outcome;
using harness::Q;
using harness::Sh;
using harness::ShOut;
using harness::TempDir;
using Json = nlohmann::json;

// Every entry below `root` with its modification time to the nanosecond,
// the links' own times included, beside what Listing says of it.
std::string ListingWithTimes(const std::string& root) {
  std::string times;
  for (const harness::Node& n : harness::Walk(root))
    if (n.path != ".")
      times += n.path + " " + std::to_string(n.st.st_mtim.tv_sec) + "." + std::to_string(n.st.st_mtim.tv_nsec) + "\n";
  return images::Listing(root) + times;
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_TRUE(harness::MakeDirs(out()));
    // skopeo reads its policy from the home directory.
    ASSERT_TRUE(harness::MakeDirs(dir_ / "home/.config/containers"));
    harness::WriteFile(dir_ / "home/.config/containers/policy.json",
                       "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}\n");
  }
  std::string home() const { return dir_ / "store"; }
  std::string out() const { return dir_ / "out"; }
  std::string rootfs(const std::string& name) const { return home() + "/images/" + name + "/rootfs"; }

  harness::Env env(const std::optional<std::string>& path = {}) const {
    harness::Env e;
    e.vars["KESTRUNE_HOME"] = home();
    e.vars["HOME"] = dir_ / "home";
    e.path = path;
    return e;
  }
  Outcome kestrune(const std::vector<std::string>& args, const std::optional<std::string>& path = {}) const {
    harness::Invocation inv{args, env(path), out(), ""};
    return harness::Exec(inv);
  }

  // The layered image of the load tests, loaded as `name`, with what a
  // layer cannot easily say added by hand: empty directories, modes that
  // deny the owner, names and link targets longer than ustar holds, a name
  // that is not UTF-8, hard links across directories, a big file, and
  // times from before 1970 to after 2100, with nanoseconds.
  void makeImage(const std::string& name) {
    const std::string layout = dir_ / "layout";
    images::WriteOciLayout(layout, images::LayeredImage());
    ASSERT_TRUE(harness::PackTar(layout, dir_ / "layered.tar"));
    Outcome o = kestrune({"load", "-i", dir_ / "layered.tar", "--name", name});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string root = rootfs(name) + "/", longDir = root + std::string(120, 'd') + "/" + std::string(150, 'n');
    ASSERT_TRUE(harness::MakeDirs(root + "empty/nested/deeper"));
    ASSERT_TRUE(harness::MakeDirs(longDir));
    harness::WriteFile(longDir + "/" + std::string(90, 'f'), "long\n");
    ASSERT_TRUE(harness::Symlink(std::string(200, 't'), root + "longlink"));
    harness::WriteFile(root + "raw\377name", "bytes");
    std::mt19937 noise(1);
    std::string big(3000000, '\0');
    for (char& c : big) c = static_cast<char>(noise());
    harness::WriteFile(root + "big", big);
    harness::WriteFile(root + "locked", "secret\n");
    harness::WriteFile(root + "readonly", "readonly\n");
    ASSERT_TRUE(harness::MakeDirs(root + "shut/inner"));
    harness::WriteFile(root + "shut/inner/file", "deep\n");
    ASSERT_TRUE(harness::MakeDir(root + "sealed"));
    ASSERT_TRUE(harness::Link(root + "readonly", root + "usr/lib/hard1"));
    ASSERT_TRUE(harness::Link(root + "readonly", root + "empty/hard2"));
    // Before 1970, after 2100, the epoch, and to the millisecond (UTC).
    ASSERT_TRUE(harness::Touch(root + "longlink", {-14182940, 0}));
    ASSERT_TRUE(harness::Touch(root + "big", {5680281600, 1}));
    ASSERT_TRUE(harness::Touch(root + "readonly", {0, 0}));
    for (const char* dir : {"empty/nested/deeper", "empty"})
      ASSERT_TRUE(harness::Touch(root + dir, {981173106, 789000000}));
    for (const auto& [path, mode] : std::initializer_list<std::pair<const char*, int>>{
             {"locked", 0}, {"sealed", 0}, {"readonly", 0400}, {"shut", 0100}, {"empty/nested", 0711}})
      ASSERT_TRUE(harness::Chmod(root + path, mode));
    // What was added by hand is in no layer: saved from its tree, as an
    // image that lists no layers (one of an earlier kestrune) is.
    ASSERT_EQ(::unlink((home() + "/images/" + name + "/layers").c_str()), 0);
  }

  // A failed save: one error line holding `message`, 125, nothing on
  // standard output and nothing new in the output directory.
  void expectRefused(const Outcome& o, const std::string& message) const {
    EXPECT_EQ(o.status, 125) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    EXPECT_EQ(harness::Entries(out()), std::vector<std::string>{});
  }

  TempDir dir_;
};

TEST_F(SaveTest, LoadReadsTheSavedImageBackAsTheSameTree) {
  makeImage("orig");
  const std::string before = ListingWithTimes(rootfs("orig"));
  const std::string file = out() + "/orig.tar";
  Outcome saved = kestrune({"save", "orig", "-o", file});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.out, "Saved image: orig\n");
  EXPECT_EQ(saved.err, "");
  // Reading the image put back every mode it widened for the owner.
  EXPECT_EQ(ListingWithTimes(rootfs("orig")), before);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  Outcome loaded = kestrune({"load", "-i", file, "--name", "copy"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(ListingWithTimes(rootfs("copy")), before);
  if (::geteuid() == 0) {
    EXPECT_EQ(harness::ReadFile(rootfs("copy") + "/locked"), "secret\n");
    EXPECT_EQ(harness::ReadFile(rootfs("copy") + "/shut/inner/file"), "deep\n");
  }
  // The same tree gives the same layer, config and manifest: the same blobs.
  ASSERT_EQ(kestrune({"save", "copy", "-o", out() + "/again.tar"}).status, 0);
  EXPECT_EQ(harness::Run("tar", {"-tf", file}).out, harness::Run("tar", {"-tf", out() + "/again.tar"}).out);
}

TEST_F(SaveTest, TheArchiveIsAnOciImageThatSkopeoReads) {
  const std::string skopeo = harness::Found("skopeo");
  if (skopeo.empty()) GTEST_SKIP() << "skopeo is not installed";
  ASSERT_TRUE(harness::MakeImage(home(), "plain"));
  // An image loaded from an OCI or Docker source keeps its configuration beside image.json.
  ASSERT_TRUE(harness::MakeImage(home(), "configured"));
  const Json own = {{"architecture", "amd64"},
                    {"os", "linux"},
                    {"config", {{"Env", {"PATH=/bin", "GREETING=hi"}}, {"Cmd", {"sh"}}, {"WorkingDir", "/srv"}}},
                    {"rootfs", {{"type", "layers"}, {"diff_ids", {"sha256:" + std::string(64, '1')}}}},
                    {"history", {{{"created_by", "two layers ago"}}}}};
  harness::WriteFile(home() + "/images/configured/config.json", own.dump());
  for (const std::string name : {"plain", "configured"}) {
    SCOPED_TRACE(name);
    const std::string file = out() + "/" + name + ".tar";
    ASSERT_EQ(kestrune({"save", name, "-o", file}).status, 0);
    harness::Invocation inspect{{"inspect", "--config", "oci-archive:" + file}, env(), out(), ""};
    Outcome o = harness::Exec(inspect, skopeo);
    ASSERT_EQ(o.status, 0) << o.err;
    Json config = Json::parse(o.out);
    // One layer, whose diff ID is the digest of the layer's tar.
    const std::string copied = dir_ / ("copy-" + name);
    harness::Invocation copy{{"copy", "oci-archive:" + file + ":" + name, "dir:" + copied}, env(), out(), ""};
    Outcome c = harness::Exec(copy, skopeo);
    ASSERT_EQ(c.status, 0) << c.err;
    Json manifest = Json::parse(harness::ReadFile(copied + "/manifest.json"));
    ASSERT_EQ(manifest["layers"].size(), 1u);
    EXPECT_EQ(manifest["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar+zstd");
    const std::string layer = copied + "/" + manifest["layers"][0]["digest"].get<std::string>().substr(7);
    const std::string tar = harness::Run("zstd", {"-dc", layer}).out;
    EXPECT_EQ(images::Sha256(tar), config["rootfs"]["diff_ids"][0]);
    const std::string names = harness::Run("tar", {"-tf", "-"}, tar).out;
    size_t busyboxes = names.starts_with("bin/busybox\n") ? 1 : 0;
    for (size_t at = 0; (at = names.find("\nbin/busybox\n", at)) != std::string::npos; ++at) ++busyboxes;
    EXPECT_EQ(busyboxes, 1u);
    EXPECT_EQ(config["rootfs"]["diff_ids"].size(), 1u);
    EXPECT_FALSE(config.contains("history"));
    if (name == "configured") {
      Json expected = own;
      expected.erase("history");
      expected["rootfs"] = config["rootfs"];
      EXPECT_EQ(config, expected);
    } else {
      EXPECT_EQ(config["os"], "linux");
      EXPECT_FALSE(config.value("config", Json::object()).contains("Env"));
    }
  }
}

TEST_F(SaveTest, MistakesGetOneLineAndNoFile) {
  ASSERT_TRUE(harness::MakeImage(home(), "img"));
  ASSERT_TRUE(harness::MakeDirs(dir_ / "adir"));
  ASSERT_TRUE(harness::MakeDirs(dir_ / "bin"));
  // A zstd that fails as a full disk would make it.
  harness::WriteFile(dir_ / "bin/zstd", "#!/bin/sh\ncat >/dev/null\necho 'zstd: error 70 : Write error' >&2\nexit 1\n",
                     0755);
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::optional<std::string> path = {};
  } cases[] = {
      {{"save"}, "kestrune: save needs an image name\n"},
      {{"save", "img"}, "kestrune: save needs -o FILE\n"},
      {{"save", "-o", "x.tar"}, "kestrune: save needs an image name\n"},
      {{"save", "img", "-o", "x.tar", "extra"}, "kestrune: unexpected argument \"extra\"\n"},
      {{"save", "img", "-x"}, "kestrune: flag provided but not defined: -x\n"},
      {{"save", "nosuch", "-o", "x.tar"},
       "kestrune: no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)\n"},
      {{"save", "img", "-o", dir_ / "missing/x.tar"},
       "kestrune: open " + (dir_ / "missing/x.tar") + ": no such file or directory\n"},
      {{"save", "img", "--output", dir_ / "adir"}, "kestrune: open " + (dir_ / "adir") + ": is a directory\n"},
      {{"save", "img", "-o", "x.tar"},
       "kestrune: zstd: zstd: error 70 : Write error\n",
       harness::PathWith(dir_ / "bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome o = kestrune(c.args, c.path);
    expectRefused(o, c.message);
    EXPECT_EQ(o.err, c.message);
  }
  EXPECT_EQ(harness::Entries(dir_ / "adir"), std::vector<std::string>{});
}

// A named pipe, standard output and a character device get the archive as
// a stream and stay what they are; every stream gets the same bytes, which
// load reads back as the image. A socket, a block device and a terminal
// are refused.
TEST_F(SaveTest, StreamsGetTheArchiveAndStayWhatTheyAre) {
  ASSERT_TRUE(harness::MakeImage(home(), "img"));
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ::testing::AssertionResult read = ::testing::AssertionFailure();
  std::thread reader([&] { read = harness::Copy(fifo, dir_ / "from-fifo.tar"); });
  Outcome o = kestrune({"save", "img", "-o", fifo});
  reader.join();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Saved image: img\n");
  ASSERT_TRUE(read);
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  const std::string archive = harness::ReadFile(dir_ / "from-fifo.tar");
  ASSERT_FALSE(archive.empty());

  // Standard output, as "-" and by name, carries the archive alone.
  for (const char* name : {"-", "/dev/stdout"}) {
    SCOPED_TRACE(name);
    Outcome piped = kestrune({"save", "img", "-o", name});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_TRUE(piped.out == archive) << piped.out.size() << " bytes, not " << archive.size();
  }
  // /dev/stdout to a file: the file gets it, /dev/stdout stays a link.
  const std::string shell = "cd " + Q(out()) + " && KESTRUNE_HOME=" + Q(home()) + " " + Q(harness::Binary()) +
                            " save img -o /dev/stdout > " + Q(dir_ / "from-stdout.tar");
  ASSERT_EQ(Sh(shell), 0);
  EXPECT_TRUE(harness::ReadFile(dir_ / "from-stdout.tar") == archive);
  ASSERT_EQ(::lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // One to a file deleted since it was opened leads to no name to replace.
  const std::string deleted = "cd " + Q(out()) + " && exec 3> gone.tar && rm gone.tar && KESTRUNE_HOME=" + Q(home()) +
                              " " + Q(harness::Binary()) + " save img -o /proc/self/fd/3 2>&1; echo \"status $?\"";
  EXPECT_EQ(ShOut(deleted),
            "kestrune: cannot save to /proc/self/fd/3: it no longer leads to a file with a name\nstatus 125\n");
  EXPECT_EQ(ShOut("ls -A " + Q(out())), "") << "nothing is left behind";

  Outcome loaded = kestrune({"load", "-i", dir_ / "from-fifo.tar", "--name", "back"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(images::Listing(rootfs("back")), images::Listing(rootfs("img")));

  // A character device of a private mount namespace, never the host's /dev.
  if (::geteuid() == 0) {
    const std::string dev = dir_ / "dev";
    ASSERT_TRUE(harness::MakeDir(dev));
    ASSERT_TRUE(harness::OwnMountNamespace());
    ASSERT_EQ(::mount("none", dev.c_str(), "tmpfs", 0, nullptr), 0);
    struct Unmount {
      std::string at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{dev};
    ASSERT_TRUE(harness::MakeNode(dev + "/null", S_IFCHR | 0644, makedev(1, 3)));
    EXPECT_EQ(kestrune({"save", "img", "-o", dev + "/null"}).out, "Saved image: img\n");
    ASSERT_EQ(::lstat((dev + "/null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }

  const std::string sock = dir_ / "sock";
  {
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof a.sun_path);
    sock.copy(a.sun_path, sock.size());
    EXPECT_EQ(::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ::close(s);
  }
  o = kestrune({"save", "img", "-o", sock});
  expectRefused(o, "");
  EXPECT_EQ(o.err,
            "kestrune: cannot save to " + sock +
                ": it is a socket (-o takes a file, a named pipe, a character device or - for standard output)\n");
  harness::Terminal term({harness::Binary(), "save", "img", "-o", "-"}, env());
  EXPECT_EQ(term.Wait(), 125);
  EXPECT_NE(term.Output().find("kestrune: cannot save to standard output: it is a terminal (redirect it, or name a "
                               "file with -o)\n"),
            std::string::npos)
      << term.Output();
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// A stand-in for zstd that says when it has started and waits to be let go
// before it compresses: the save is then reading the image.
class HeldSaveTest : public SaveTest {
 protected:
  void SetUp() override {
    SaveTest::SetUp();
    ASSERT_TRUE(harness::MakeImage(home(), "img"));
    ASSERT_TRUE(harness::MakeDirs(dir_ / "bin"));
    harness::WriteFile(dir_ / "bin/zstd",
                       "#!/bin/sh\necho $$ > " + Q(dir_ / "zstd.pid") + "\necho up > " + Q(fifo_.path()) +
                           "\nread go < " + Q(go_.path()) + "\nexec " + harness::Found("zstd") + " \"$@\"\n",
                       0755);
  }
  harness::Fifo fifo_{dir_ / "up"};
  harness::Fifo go_{dir_ / "go"};
};

TEST_F(HeldSaveTest, TheImageIsHeldAgainstRmiWhileItIsRead) {
  const std::string file = out() + "/img.tar";
  Outcome saved;
  std::jthread save([&] { saved = kestrune({"save", "img", "-o", file}, harness::PathWith(dir_ / "bin")); });
  ASSERT_EQ(fifo_.ReadLine(), "up");
  Outcome refused = kestrune({"rmi", "img"});
  EXPECT_EQ(refused.status, 125);
  EXPECT_EQ(refused.err, "kestrune: image \"img\" is in use by a running sandbox\n");
  // Nothing of the file shows before it is complete.
  EXPECT_EQ(harness::Entries(out()), std::vector<std::string>{});
  go_.Send("go");
  save.join();
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(kestrune({"rmi", "img"}).status, 0);
  EXPECT_EQ(harness::Entries(out()), std::vector<std::string>{"img.tar"});
}

TEST_F(HeldSaveTest, AnInterruptedSaveLeavesTheOldFileAndNothingElse) {
  const std::string file = out() + "/img.tar";
  harness::WriteFile(file, "the old save\n");
  harness::Terminal term({harness::Binary(), "save", "img", "-o", file}, env(harness::PathWith(dir_ / "bin")));
  ASSERT_EQ(fifo_.ReadLine(), "up");
  term.Interrupt();
  EXPECT_EQ(term.Wait(), 130);
  EXPECT_TRUE(harness::EndsSoon(dir_ / "zstd.pid"));
  EXPECT_EQ(harness::Entries(out()), std::vector<std::string>{"img.tar"});
  EXPECT_EQ(harness::ReadFile(file), "the old save\n");
}

// On a terminal, the progress line counts the image's bytes and is erased
// before the result.
TEST_F(SaveTest, ProgressOnATerminal) {
  ASSERT_TRUE(harness::MakeImage(home(), "img"));
  harness::Terminal term({harness::Binary(), "save", "img", "-o", out() + "/img.tar"}, env());
  ASSERT_EQ(term.Wait(), 0) << term.Shown();
  EXPECT_TRUE(std::regex_search(term.Shown(), std::regex(R"(\rSaving: [0-9.]+ (B|KiB|MiB) of [0-9.]+ (KiB|MiB) \()")))
      << term.Shown();
  EXPECT_TRUE(term.Shown().ends_with("\rSaved image: img\r\n") || term.Output().ends_with("Saved image: img\n"))
      << term.Shown();
}

}  // namespace
