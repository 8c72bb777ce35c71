// kestrune save: an image written as one OCI image archive, loaded back by
// kestrune as the same tree (entry by entry, with times) and read by skopeo;
// the file appears whole or not at all; the image is held against rmi while
// it is read; errors are one line and 125.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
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
  return images::Listing(root) + ShOut("cd " + Q(root) + " && find . -mindepth 1 -printf '%p %T@\\n' | LC_ALL=C sort");
}

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    ASSERT_EQ(Sh("mkdir -p " + Q(out())), 0);
    // skopeo reads its policy from the home directory.
    ASSERT_EQ(Sh("mkdir -p " + Q(dir_ / "home/.config/containers")), 0);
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
    ASSERT_EQ(Sh("tar -cf " + Q(dir_ / "layered.tar") + " -C " + Q(layout) + " ."), 0);
    Outcome o = kestrune({"load", "-i", dir_ / "layered.tar", "--name", name});
    ASSERT_EQ(o.status, 0) << o.err;
    const std::string longDir = std::string(120, 'd');
    const std::string script = "cd " + Q(rootfs(name)) + " && mkdir -p empty/nested/deeper " + longDir + "/" +
                               std::string(150, 'n') + " && echo long > " + longDir + "/" + std::string(150, 'n') +
                               "/" + std::string(90, 'f') + " && ln -s " + std::string(200, 't') +
                               " longlink"
                               " && printf bytes > \"$(printf 'raw\\377name')\""
                               " && head -c 3000000 /dev/urandom > big"
                               " && echo secret > locked && echo readonly > readonly"
                               " && mkdir -p shut/inner && echo deep > shut/inner/file && mkdir sealed"
                               " && ln readonly usr/lib/hard1 && ln readonly empty/hard2"
                               " && touch -h -d '1969-07-20 20:17:40' longlink"
                               " && touch -d '2150-01-01 00:00:00.000000001' big"
                               " && touch -d '1970-01-01 00:00:00' readonly"
                               " && touch -d '2001-02-03 04:05:06.789' empty/nested/deeper empty"
                               " && chmod 0000 locked sealed && chmod 0400 readonly && chmod 0100 shut"
                               " && chmod 0711 empty/nested";
    ASSERT_EQ(Sh(script), 0);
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
    EXPECT_EQ(ShOut("ls -A " + Q(out())), "");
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
  EXPECT_EQ(ShOut("tar -tf " + Q(file)), ShOut("tar -tf " + Q(out() + "/again.tar")));
}

TEST_F(SaveTest, TheArchiveIsAnOciImageThatSkopeoReads) {
  const std::string skopeo = ShOut("command -v skopeo | tr -d '\\n'");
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
    EXPECT_EQ("sha256:" + ShOut("zstd -dc " + Q(layer) + " | sha256sum | cut -c1-64 | tr -d '\\n'"),
              config["rootfs"]["diff_ids"][0]);
    EXPECT_EQ(ShOut("zstd -dc " + Q(layer) + " | tar -tf - | grep -c '^bin/busybox$'"), "1\n");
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
  ASSERT_EQ(Sh("mkdir -p " + Q(dir_ / "adir") + " && mkdir -p " + Q(dir_ / "bin")), 0);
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
  EXPECT_EQ(ShOut("ls -A " + Q(dir_ / "adir")), "");
}

// A named pipe, standard output and a character device get the archive as
// a stream and stay what they are; every stream gets the same bytes, which
// load reads back as the image. A socket, a block device and a terminal
// are refused.
TEST_F(SaveTest, StreamsGetTheArchiveAndStayWhatTheyAre) {
  ASSERT_TRUE(harness::MakeImage(home(), "img"));
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int read = -1;
  std::thread reader([&] { read = Sh("cat " + Q(fifo) + " > " + Q(dir_ / "from-fifo.tar")); });
  Outcome o = kestrune({"save", "img", "-o", fifo});
  reader.join();
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "Saved image: img\n");
  ASSERT_EQ(read, 0);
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
    ASSERT_EQ(Sh("mkdir " + Q(dev)), 0);
    const std::string inNamespace = "mount -t tmpfs none " + Q(dev) + " && mknod " + Q(dev + "/null") +
                                    " c 1 3 && KESTRUNE_HOME=" + Q(home()) + " " + Q(harness::Binary()) +
                                    " save img -o " + Q(dev + "/null") + " && stat -c %F " + Q(dev + "/null");
    EXPECT_EQ(ShOut("unshare --mount sh -c " + Q(inNamespace)), "Saved image: img\ncharacter special file\n");
  }

  const std::string sock = dir_ / "sock";
  ASSERT_EQ(Sh("python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + Q(sock)), 0);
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
    ASSERT_EQ(Sh("mkdir -p " + Q(dir_ / "bin")), 0);
    harness::WriteFile(dir_ / "bin/zstd",
                       "#!/bin/sh\necho $$ > " + Q(dir_ / "zstd.pid") + "\necho up > " + Q(fifo_.path()) +
                           "\nread go < " + Q(go_.path()) + "\nexec " + ShOut("command -v zstd | tr -d '\\n'") +
                           " \"$@\"\n",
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
  EXPECT_EQ(ShOut("ls -A " + Q(out())), "");
  go_.Send("go");
  save.join();
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(kestrune({"rmi", "img"}).status, 0);
  EXPECT_EQ(ShOut("ls -A " + Q(out())), "img.tar\n");
}

TEST_F(HeldSaveTest, AnInterruptedSaveLeavesTheOldFileAndNothingElse) {
  const std::string file = out() + "/img.tar";
  harness::WriteFile(file, "the old save\n");
  harness::Terminal term({harness::Binary(), "save", "img", "-o", file}, env(harness::PathWith(dir_ / "bin")));
  ASSERT_EQ(fifo_.ReadLine(), "up");
  term.Interrupt();
  EXPECT_EQ(term.Wait(), 130);
  EXPECT_TRUE(harness::EndsSoon(dir_ / "zstd.pid"));
  EXPECT_EQ(ShOut("ls -A " + Q(out())), "img.tar\n");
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
