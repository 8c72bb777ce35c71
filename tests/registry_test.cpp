// kestrune load of image references through the host's skopeo, against a
// docker-registry on 127.0.0.1 that the tests start and stop themselves: an
// image the test builds by hand is pushed with skopeo copy and loaded back
// by docker://, oci:, oci-archive: and docker-archive:, each published tree
// compared with the expected one. skopeo reads no configuration of the real
// user's: HOME is the test's, with a policy and a registries.conf that
// marks the loopback registry insecure.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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
using images::File;

// A port on 127.0.0.1 that nothing listens on just now.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool listening(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::string found(const std::string& program) {
  std::string path = ShOut("command -v " + program);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// The registry of one test, with its storage and skopeo's configuration
// under the test's directory. `why` says why it could not start.
class Registry {
 public:
  explicit Registry(const std::string& dir) : dir_(dir) {
    std::string binary = found("docker-registry");
    if (binary.empty()) {
      why = "docker-registry is not installed";
      return;
    }
    if (found("skopeo").empty()) {
      why = "skopeo is not installed";
      return;
    }
    Sh("mkdir -p " + Q(dir));
    port_ = freePort();
    address = "127.0.0.1:" + std::to_string(port_);
    harness::WriteFile(dir + "/registry.yml",
                       "version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n"
                       "    rootdirectory: " +
                           dir + "/storage\nhttp:\n  addr: " + address + "\n");
    Sh("mkdir -p " + Q(dir + "/home/.config/containers"));
    harness::WriteFile(dir + "/home/.config/containers/policy.json",
                       "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}\n");
    const std::string conf = "[[registry]]\nlocation = \"" + address + "\"\ninsecure = true\n";
    // skopeo 1.9 reads the user's registries.conf; later ones also the variable.
    harness::WriteFile(dir + "/home/.config/containers/registries.conf", conf);
    harness::WriteFile(dir + "/registries.conf", conf);

    std::string log = dir + "/registry.log";
    std::vector<std::string> args{binary, "serve", dir + "/registry.yml"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Nothing of the runner's environment: docker-registry takes REGISTRY_*
    // variables as settings, which could keep it from starting.
    std::string path = "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    char* env[] = {path.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), env) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; pid_ > 0 && i < 200 && !listening(port_); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid_ <= 0 || !listening(port_)) why = "docker-registry did not start: " + harness::ReadFile(log);
  }
  ~Registry() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // What kestrune and skopeo get: a home of the test's, and nothing of the
  // real user's (harness invocations pass no other variable on).
  std::map<std::string, std::string> env() const {
    return {{"HOME", dir_ + "/home"},
            {"CONTAINERS_REGISTRIES_CONF", dir_ + "/registries.conf"},
            {"REGISTRY_AUTH_FILE", dir_ + "/auth.json"}};
  }

  std::string why;
  std::string address;

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

class RegistryLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Sh("mkdir -p " + Q(cwd())), 0);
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
    return harness::Exec(invocation(args), found("skopeo"));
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
  ASSERT_EQ(Sh("tar -cf " + Q(cwd() + "/layered.tar") + " -C " + Q(layout) + " ."), 0);
  const std::string saved = dir_ / "saved";
  images::WriteDockerArchive(saved, images::LayeredImage());
  ASSERT_EQ(Sh("tar -cf " + Q(cwd() + "/saved.tar") + " -C " + Q(saved) + " ."), 0);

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
    EXPECT_EQ(entries("/" + c.name), (std::vector<std::string>{"image.json", "rootfs"})) << c.input;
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
  const std::string down = "docker://127.0.0.1:" + std::to_string(freePort()) + "/test/layered:v1";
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

// skopeo, like tar, dies with kestrune: here a stand-in kills the kestrune
// that started it, then must not live on. The name is free again at once.
TEST(ReferenceLoad, SkopeoDiesWithKestrune) {
  TempDir dir;
  const std::string bin = dir / "bin", pidFile = dir / "skopeo.pid";
  ASSERT_EQ(Sh("mkdir -p " + Q(bin)), 0);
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

}  // namespace
