// kestrune load of image references through the host's skopeo, against a
// docker-registry on 127.0.0.1 that the tests start and stop themselves: an
// image the test builds by hand is pushed with skopeo copy and loaded back
// by docker://, oci:, oci-archive: and docker-archive:, each published tree
// compared with the expected one. skopeo reads no configuration of the real
// user's: HOME is the test's, with a policy and a registries.conf that
// marks the loopback registry insecure.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "harness.h"
#include "images.h"
#include "registry.h"
#include "sys/fs.h"

namespace {

using harness::Outcome;
using harness::Q;
using harness::TempDir;
using images::File;

using harness::Found;
using harness::FreePort;
using harness::Registry;
using harness::StallingRegistry;

class RegistryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::MakeDirs(cwd()));
    // The modes of a load follow the umask, as tar's do.
    ::umask(022);
    registry_ = std::make_unique<Registry>(dir_ / "registry");
    if (!registry_->why.empty()) GTEST_SKIP() << "no loopback registry, so no registry test: " << registry_->why;
  }

  std::string home() const { return dir_ / "store"; }
  std::string cwd() const { return dir_ / "work"; }
  std::string rootfs(const std::string& name) const { return home() + "/images/" + name + "/rootfs"; }

  harness::Invocation invocation(const std::vector<std::string>& args) const {
    harness::Invocation inv;
    inv.args = args;
    inv.env.vars = registry_->env();
    inv.env.vars["KESTRUNE_HOME"] = home();
    inv.cwd = cwd();
    return inv;
  }
  Outcome load(const std::vector<std::string>& args) const {
    std::vector<std::string> all{"load"};
    all.insert(all.end(), args.begin(), args.end());
    return harness::Exec(invocation(all));
  }
  // skopeo with the test's configuration, as the user would push an image.
  Outcome skopeo(const std::vector<std::string>& args) const {
    return harness::Exec(invocation(args), Found("skopeo"));
  }

  // The names in the store's images directory (or `sub` below it), hidden
  // ones included.
  std::vector<std::string> entries(const std::string& sub = "") const {
    std::vector<std::string> names;
    if (auto list = sys::ReadDir(home() + "/images" + sub))
      for (auto& e : *list) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(RegistryLoadTest, PushedImageLoadsBackByEveryTransport) {
  const std::string layout = dir_ / "layout";
  images::WriteOciLayout(layout, images::LayeredImage());
  const std::string repo = registry_->address + "/test/layered";
  Outcome pushed = skopeo({"copy", "--quiet", "oci:" + layout + ":latest", "docker://" + repo + ":v1"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  Outcome digest = skopeo({"inspect", "--format", "{{.Digest}}", "docker://" + repo + ":v1"});
  ASSERT_EQ(digest.status, 0) << digest.err;
  digest.out.pop_back();
  ASSERT_TRUE(harness::PackTar(layout, cwd() + "/layered.tar"));
  const std::string saved = dir_ / "saved";
  images::WriteDockerArchive(saved, images::LayeredImage());
  ASSERT_TRUE(harness::PackTar(saved, cwd() + "/saved.tar"));

  struct Case {
    std::string input;
    std::string name;  // the default one
  } cases[] = {
      {"docker://" + repo + ":v1", "layered"},
      {"docker://" + repo + "@" + digest.out, "layered"},
      {"oci:" + layout + ":latest", "layout"},
      {"oci-archive:layered.tar", "layered"},
      {"docker-archive:" + cwd() + "/saved.tar", "saved"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sys::RemoveAll(home()).has_value());
    Outcome o = load({"-i", c.input});
    ASSERT_EQ(o.status, 0) << c.input << ": " << o.err;
    EXPECT_EQ(o.out, "Loaded image: " + c.name + "\n") << c.input;
    EXPECT_EQ(images::Listing(rootfs(c.name)), images::LayeredListing) << c.input;
    // The reference as given, and nothing but the image in the store.
    EXPECT_NE(harness::ReadFile(home() + "/images/" + c.name + "/image.json").find("\"source\": \"" + c.input + "\""),
              std::string::npos)
        << c.input;
    EXPECT_EQ(entries(), std::vector<std::string>{c.name}) << c.input;
    // With the image's configuration and, from a manifest, its digest.
    std::vector<std::string> kept = entries("/" + c.name);
    std::erase(kept, "manifest-digest");
    EXPECT_EQ(kept, (std::vector<std::string>{"config.json", "image.json", "layers", "rootfs"})) << c.input;
  }

  // skopeo would cut an oci: destination at the first colon of a store's path.
  harness::Invocation inv = invocation({"load", "-i", "docker://" + repo + ":v1"});
  inv.env.vars["KESTRUNE_HOME"] = dir_ / "st:ore";
  Outcome colon = harness::Exec(inv);
  ASSERT_EQ(colon.status, 0) << colon.err;
  EXPECT_EQ(images::Listing(dir_ / "st:ore/images/layered/rootfs"), images::LayeredListing);
  EXPECT_FALSE(harness::Exists(dir_ / "st"));
}

TEST_F(RegistryLoadTest, FailuresAreOneLineAndLeaveNothing) {
  const std::string layout = dir_ / "layout";
  const images::Image hostile{{images::OciLayer({File("../escape", "x")})}, ""};
  images::WriteOciLayout(layout, hostile);
  ASSERT_EQ(
      skopeo({"copy", "--quiet", "oci:" + layout + ":latest", "docker://" + registry_->address + "/test/hostile:v1"})
          .status,
      0);
  const std::string down = "docker://127.0.0.1:" + std::to_string(FreePort()) + "/test/layered:v1";
  const std::string absent = "docker://" + registry_->address + "/test/absent:v1";
  struct Case {
    std::string input;
    std::string start;  // of the one error line
    std::string holds;
  } cases[] = {
      {down, "kestrune: copying " + down + " failed: ", "connection refused"},
      {absent, "kestrune: copying " + absent + " failed: ", "manifest unknown"},
      {"docker://" + registry_->address + "/test/hostile:v1",
       "kestrune: unpacking docker://" + registry_->address + "/test/hostile:v1 failed: layer sha256:",
       "entry \"../escape\" climbs out of the root filesystem"},
  };
  for (const Case& c : cases) {
    Outcome o = load({"-i", c.input, "--name", "x"});
    EXPECT_EQ(o.status, 125) << c.input;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind(c.start, 0), 0) << o.err;
    EXPECT_NE(o.err.find(c.holds), std::string::npos) << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(entries(), std::vector<std::string>{}) << c.input;
  }
  EXPECT_FALSE(harness::Exists(dir_ / "escape"));
}

// Without skopeo a reference fails as any program that is not found; this
// needs no registry.
TEST(ReferenceLoad, WithoutSkopeoTheUsualNotFoundError) {
  TempDir dir;
  harness::Invocation inv;
  inv.args = {"load", "-i", "docker://127.0.0.1:1/test/x:v1"};
  inv.env.vars["KESTRUNE_HOME"] = dir / "store";
  inv.env.path = dir / "empty";
  Outcome o = harness::Exec(inv);
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.err,
            "kestrune: copying docker://127.0.0.1:1/test/x:v1 failed: exec: \"skopeo\": executable file not found in "
            "$PATH\n");
  auto left = sys::ReadDir(dir / "store/images");
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(left->empty());
}

// A stall limit that is no whole number of seconds is refused before
// anything is copied or made, whatever the load reads from.
TEST(ReferenceLoad, StallLimitThatIsNoNumberIsRefused) {
  TempDir dir;
  for (const char* input : {"docker://127.0.0.1:1/test/x:v1", "rootfs.tar"}) {
    harness::Invocation inv;
    inv.args = {"load", "-i", input};
    inv.env.vars = {{"KESTRUNE_HOME", dir / "store"}, {"KESTRUNE_STALL_SECONDS", "2m"}};
    Outcome o = harness::Exec(inv);
    EXPECT_EQ(o.status, 125) << input;
    EXPECT_EQ(o.err,
              "kestrune: invalid value \"2m\" for KESTRUNE_STALL_SECONDS: want whole seconds from 1 to 2147483647\n")
        << input;
  }
  EXPECT_FALSE(harness::Exists(dir / "store"));
}

// skopeo, like tar, dies with kestrune: here a stand-in kills the kestrune
// that started it, then must not live on. The name is free again at once.
TEST(ReferenceLoad, SkopeoDiesWithKestrune) {
  TempDir dir;
  const std::string bin = dir / "bin", pidFile = dir / "skopeo.pid";
  ASSERT_TRUE(harness::MakeDirs(bin));
  auto withSkopeo = [&](const std::string& body) {
    harness::WriteFile(bin + "/skopeo", "#!/bin/sh\n" + body, 0755);
    harness::Invocation inv;
    inv.args = {"load", "-i", "docker://127.0.0.1:1/test/x:v1"};
    inv.env.vars["KESTRUNE_HOME"] = dir / "store";
    inv.env.path = harness::PathWith(bin);
    return harness::Exec(inv);
  };
  Outcome killed = withSkopeo("echo $$ > " + Q(pidFile) + "\nkill -9 $PPID\nexec sleep 1000\n");
  EXPECT_EQ(killed.status, 128 + 9);
  EXPECT_TRUE(harness::EndsSoon(pidFile)) << "skopeo outlived kestrune";
  Outcome again = withSkopeo("exit 3\n");
  EXPECT_EQ(again.err, "kestrune: copying docker://127.0.0.1:1/test/x:v1 failed: exit status 3\n");
}

// A registry that stops sending in the middle of a blob: kestrune stops
// skopeo once nothing more has arrived for the stall limit
// (KESTRUNE_STALL_SECONDS, a few seconds here), reports one line, and frees
// the name: the load of the same name that waited behind it goes on, and
// succeeds once the registry behaves again.
//
// The limit counts from skopeo's start, so a skopeo that starts slowly (a
// loaded machine, a sanitized build) can use it up before it reaches the
// blob; that load is stopped as stalled too, and the test tries again with
// a longer limit. The load that waits behind it keeps the default limit.
TEST(ReferenceLoad, StalledCopyIsStoppedAndFreesTheName) {
  if (Found("skopeo").empty()) GTEST_SKIP() << "skopeo is not installed";
  TempDir dir;
  std::string layer(size_t{1} << 20, '\0');
  std::uint32_t x = 1;
  for (char& c : layer) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const images::Image image{{images::OciLayer({File("big", layer)})}, ""};
  images::WriteOciLayout(dir / "layout", image);
  StallingRegistry registry(dir / "layout");
  ASSERT_FALSE(registry.address.empty());
  // skopeo's configuration of the test's own, the registry marked insecure.
  const std::string conf = "[[registry]]\nlocation = \"" + registry.address + "\"\ninsecure = true\n";
  ASSERT_TRUE(harness::MakeDirs(dir / "home/.config/containers"));
  harness::WriteFile(dir / "home/.config/containers/policy.json",
                     "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}\n");
  harness::WriteFile(dir / "home/.config/containers/registries.conf", conf);
  harness::WriteFile(dir / "registries.conf", conf);
  const std::string reference = "docker://" + registry.address + "/test/img:v1";
  // `stallSeconds` 0: the default limit.
  auto load = [&](int stallSeconds) {
    // Under timeout(1), so that a load that hangs fails the test.
    harness::Invocation inv;
    inv.args = {"120", harness::Binary(), "load", "-i", reference, "--name", "img"};
    inv.env.vars = {{"HOME", dir / "home"},
                    {"CONTAINERS_REGISTRIES_CONF", dir / "registries.conf"},
                    {"KESTRUNE_HOME", dir / "store"}};
    if (stallSeconds > 0) inv.env.vars["KESTRUNE_STALL_SECONDS"] = std::to_string(stallSeconds);
    return harness::Exec(inv, Found("timeout"));
  };
  auto stalledFor = [&](int seconds) {
    return "kestrune: copying " + reference + " failed: stalled, nothing arrived for " + std::to_string(seconds) +
           " s\n";
  };

  Outcome stalled, waited;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::duration took{};
  std::atomic<bool> firstEnded = false;
  int limit = 2;
  // Joined on every way out of the test, a failed assertion's included.
  std::jthread first;
  for (;; limit *= 2) {
    start = std::chrono::steady_clock::now();
    firstEnded = false;
    first = std::jthread([&, limit] {
      stalled = load(limit);
      took = std::chrono::steady_clock::now() - start;
      firstEnded = true;
    });
    if (registry.WaitStalled(60 + limit, [&] { return firstEnded.load(); })) break;
    first.join();
    ASSERT_EQ(stalled.err, stalledFor(limit))
        << "the registry never stalled; the load ended with status " << stalled.status;
    ASSERT_LT(limit, 16) << "skopeo never reached the blob within " << limit << " s";
  }
  std::jthread second([&] { waited = load(0); });
  first.join();
  second.join();
  EXPECT_EQ(stalled.err, stalledFor(limit));
  EXPECT_EQ(stalled.status, 125);
  EXPECT_GE(took, std::chrono::seconds(limit));
  EXPECT_LT(took, std::chrono::seconds(limit + 30));
  EXPECT_EQ(waited.out, "Loaded image: img\n") << waited.err;
  EXPECT_EQ(harness::ReadFile(dir / "store/images/img/rootfs/big"), layer);
  auto left = sys::ReadDir(dir / "store/images");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 1u);
}

}  // namespace
