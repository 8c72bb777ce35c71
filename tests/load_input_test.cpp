// kestrune load -i - against the real tar and decompressors: an archive of
// every kind through a pipe, what fails and what stays on disk, the progress
// line of an archive nobody knows the size of; and the messages for a
// directory given as an archive.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "harness.h"
#include "images.h"
#include "sys/fs.h"

namespace {

using harness::Exists;
using harness::Outcome;
using harness::Q;
using harness::ReadFile;
using harness::TempDir;

class LoadInput : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::MakeBusyboxRootfs(t_ / "rootfs")) GTEST_SKIP() << "busybox is missing";
    harness::WriteFile(t_ / "rootfs/etc/marker", "marker\n");
    const std::string plain = t_ / "plain.tar";
    ASSERT_TRUE(harness::PackTar(t_ / "rootfs", plain));
    for (const std::vector<std::string>& compress : {std::vector<std::string>{"gzip", "-k", plain},
                                                     {"zstd", "-q", "-k", plain},
                                                     {"xz", "-k", plain},
                                                     {"bzip2", "-k", plain}})
      ASSERT_TRUE(harness::Succeeds(compress[0], {compress.begin() + 1, compress.end()}));
  }

  std::string home() const { return t_ / "store"; }
  std::string images() const { return home() + "/images"; }
  harness::Env env() const { return harness::StoreEnv(home(), t_.path()); }
  // `producer | kestrune ARGS`, as a shell runs it.
  Outcome piped(const std::string& producer, const std::string& args) const {
    harness::Invocation i;
    i.args = {"-c", producer + " | \"$0\" " + args, harness::Binary()};
    i.env = env();
    i.cwd = t_.path();
    return harness::Exec(i, "/bin/sh");
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (auto list = sys::ReadDir(images()))
      for (auto& e : *list) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir t_;
};

TEST_F(LoadInput, EveryKindOfArchiveComesThroughAPipe) {
  // An OCI archive and a Docker archive of a one-layer image, as podman save
  // writes them to its standard output.
  const images::Image image{
      {images::OciLayer({images::Dir("etc"), images::File("etc/marker", "layered\n")}, images::Compress::Gzip)}, ""};
  images::WriteOciLayout(t_ / "oci", image);
  images::WriteDockerArchive(t_ / "docker", image);
  struct Case {
    std::string producer, name, marker;
  } cases[] = {
      {"cat plain.tar", "plain", "marker\n"},
      {"cat plain.tar.gz", "gz", "marker\n"},
      {"cat plain.tar.zst", "zst", "marker\n"},
      {"cat plain.tar.xz", "xz", "marker\n"},
      {"cat plain.tar.bz2", "bz2", "marker\n"},
      // Arriving in pieces, the first one shorter than any magic number.
      {"{ head -c 1 plain.tar.gz; sleep 0.2; tail -c +2 plain.tar.gz; }", "slow", "marker\n"},
      {"tar -cf - -C oci .", "oci", "layered\n"},
      {"tar -cf - -C docker . | gzip", "docker", "layered\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.producer);
    Outcome o = piped(c.producer, "load -i - --name " + c.name);
    EXPECT_EQ(o.out, "Loaded image: " + c.name + "\n") << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(ReadFile(images() + "/" + c.name + "/rootfs/etc/marker"), c.marker);
    EXPECT_NE(ReadFile(images() + "/" + c.name + "/image.json").find("  \"source\": \"-\",\n"), std::string::npos);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"bz2", "docker", "gz", "oci", "plain", "slow", "xz", "zst"}));
  // A file named "-" is loaded as ./-.
  ASSERT_TRUE(harness::Copy(t_ / "plain.tar", t_ / "-"));
  EXPECT_EQ(piped("true", "load -i ./- --name dash").out, "Loaded image: dash\n");
}

TEST_F(LoadInput, FailuresLeaveNothing) {
  const std::string noZstd = t_ / "nozstd";
  ASSERT_TRUE(harness::MakeDir(noZstd));
  for (const std::string p : {"tar", "sh", "cat"}) ASSERT_TRUE(harness::Symlink(harness::Found(p), noZstd + "/" + p));
  struct Case {
    std::string producer, args, err;
    bool prefix = false;  // the error begins so; tar's messages (its own words) follow
    std::string path;     // PATH, when not the test's own
  } cases[] = {
      {"cat plain.tar", "load -i -",
       "kestrune: load -i - needs --name NAME: an archive on standard input has no file name\n", false, ""},
      {"echo not an archive", "load -i - --name bad", "kestrune: unpacking standard input failed: exit status 2\n",
       true, ""},
      {"head -c 20000 plain.tar.gz", "load -i - --name cut",
       "kestrune: unpacking standard input failed: exit status 2\n", true, ""},
      {"head -c 10240 /dev/zero", "load -i - --name zeros", "kestrune: archive on standard input holds no files\n",
       false, ""},
      // The decompressor tar needs is not there.
      {"cat plain.tar.zst", "load -i - --name nozstd",
       "kestrune: unpacking standard input failed: exec: \"zstd\": executable file not found in $PATH\n\n", false,
       noZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    harness::Invocation i;
    i.args = {"-c", c.producer + " | \"$0\" " + c.args, harness::Binary()};
    i.env = env();
    if (!c.path.empty()) i.env.path = c.path;
    i.cwd = t_.path();
    Outcome o = harness::Exec(i, "/bin/sh");
    if (c.prefix) {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_GT(o.err.size(), c.err.size() + 1) << "tar's reason is missing: " << o.err;
    } else {
      EXPECT_EQ(o.err, c.err);
    }
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

TEST_F(LoadInput, DirectoriesAreNoArchives) {
  ASSERT_TRUE(harness::MakeDirs(t_ / "lay\"out"));
  harness::WriteFile(t_ / "lay\"out/oci-layout", "{\"imageLayoutVersion\": \"1.0.0\"}\n");
  struct Case {
    std::string input, err;
  } cases[] = {
      {t_ / "rootfs", "kestrune: \"" + t_ / "rootfs" + "\" is a directory, not an archive\n"},
      {"rootfs/", "kestrune: \"" + t_ / "rootfs" + "\" is a directory, not an archive\n"},
      {"lay\"out", "kestrune: \"" + t_.path() +
                       "/lay\\\"out\" is an OCI image layout, not an archive: use oci:" + t_ / "lay\"out" + "\n"},
  };
  for (const Case& c : cases) {
    harness::Invocation i;
    i.args = {"load", "-i", c.input, "--name", "d"};
    i.env = env();
    i.cwd = t_.path();
    Outcome o = harness::Exec(i);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(entries(), std::vector<std::string>{});
  }
}

// On a terminal the line counts what came so far, with no size to compare
// it with; and standard input that is the terminal itself is refused.
TEST_F(LoadInput, ProgressOfAnArchiveOfUnknownSize) {
  const std::string tar = Q(t_ / "plain.tar");
  harness::Terminal term(
      {"/bin/sh", "-c",
       "{ head -c 300000 " + tar + "; sleep 1; tail -c +300001 " + tar + "; } | \"$0\" load -i - --name img",
       harness::Binary()},
      env());
  EXPECT_EQ(term.Wait(), 0) << term.Shown();
  EXPECT_TRUE(std::regex_search(term.Shown(), std::regex(R"(\rLoading: [0-9.]+ KiB, [0-9.]+ (B|KiB|MiB)/s)")))
      << term.Shown();
  EXPECT_TRUE(term.Shown().ends_with("\rLoaded image: img\r\n")) << term.Shown();

  harness::Terminal typing({harness::Binary(), "load", "-i", "-", "--name", "tty"}, env());
  EXPECT_EQ(typing.Wait(), 125);
  EXPECT_EQ(typing.Output(), "kestrune: load -i - reads the archive from standard input, which is a terminal\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

}  // namespace
