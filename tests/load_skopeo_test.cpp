// kestrune load of the references that skopeo copies, with the real skopeo:
// from a loopback registry over plain HTTP that no registries.conf marks
// insecure (--tls-verify=false), and from a containers storage that skopeo
// itself filled, as podman's would be; and, with a stand-in skopeo, the
// command lines kestrune gives it and where --tls-verify=false is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "harness.h"
#include "images.h"
#include "registry.h"
#include "sys/fs.h"

namespace {

using harness::Entries;
using harness::Found;
using harness::Outcome;
using harness::Q;
using harness::TempDir;

TEST(LoadTlsVerify, RegistryWithoutTlsLoadsOnlyWithTheFlag) {
  TempDir dir;
  harness::Registry registry(dir / "registry", harness::Listed::Not);
  if (!registry.why.empty()) GTEST_SKIP() << "no loopback registry, so no registry test: " << registry.why;
  auto run = [&](const std::vector<std::string>& args, const std::string& program = "") {
    harness::Invocation inv;
    inv.args = args;
    inv.env.vars = registry.env();
    inv.env.vars["KESTRUNE_HOME"] = dir / "store";
    return harness::Exec(inv, program);
  };
  images::WriteOciLayout(dir / "layout", images::LayeredImage());
  const std::string ref = "docker://" + registry.address + "/test/layered:v1";
  Outcome pushed =
      run({"copy", "--quiet", "--dest-tls-verify=false", "oci:" + dir / "layout:latest", ref}, Found("skopeo"));
  ASSERT_EQ(pushed.status, 0) << pushed.err;

  // skopeo speaks TLS to a registry that registries.conf does not mark insecure.
  Outcome refused = run({"load", "-i", ref});
  EXPECT_EQ(refused.status, 125);
  EXPECT_EQ(refused.err.rfind("kestrune: copying " + ref + " failed: ", 0), 0) << refused.err;
  EXPECT_NE(refused.err.find("HTTP response to HTTPS client"), std::string::npos) << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_EQ(Entries(dir / "store/images"), std::vector<std::string>{});

  for (const char* verify : {"--tls-verify=false", "-tls-verify=0"}) {
    ASSERT_TRUE(sys::RemoveAll(dir / "store").has_value());
    Outcome loaded = run({"load", verify, "-i", ref});
    ASSERT_EQ(loaded.status, 0) << verify << ": " << loaded.err;
    EXPECT_EQ(loaded.out, "Loaded image: layered\n");
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(images::Listing(dir / "store/images/layered/rootfs"), images::LayeredListing);
  }
}

// A stand-in skopeo that records its arguments, one a line, and fails.
class StandInSkopeo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::MakeDirs(dir_ / "bin"));
    ASSERT_TRUE(harness::MakeDirs(dir_ / "work"));
    harness::WriteFile(dir_ / "bin/skopeo",
                       "#!/bin/sh\nfor a; do printf '%s\\n' \"$a\"; done > " + Q(dir_ / "argv") + "\nexit 3\n", 0755);
    ASSERT_TRUE(harness::MakeBusyboxRootfs(dir_ / "rootfs"));
    ASSERT_TRUE(harness::PackTar(dir_ / "rootfs", dir_ / "work/rootfs.tar"));
    ASSERT_TRUE(harness::MakeDir(dir_ / "work/layout"));
    harness::WriteFile(dir_ / "work/layout/oci-layout", "");
    ASSERT_TRUE(harness::Copy(dir_ / "work/rootfs.tar", dir_ / "work/oci.tar"));
  }
  Outcome load(const std::vector<std::string>& args) const {
    harness::Invocation inv;
    inv.args = {"load"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env.vars["KESTRUNE_HOME"] = dir_ / "store";
    inv.env.path = harness::PathWith(dir_ / "bin");
    inv.cwd = dir_ / "work";
    inv.stdin = "x";
    return harness::Exec(inv);
  }
  // What skopeo got: the arguments between "copy" and the destination.
  std::vector<std::string> copied() const {
    std::vector<std::string> lines;
    std::string all = harness::ReadFile(dir_ / "argv");
    for (size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(all.substr(at, nl - at));
    auto copy = std::find(lines.begin(), lines.end(), "copy");
    if (copy == lines.end() || lines.size() < 2) return lines;
    // Both the layout and the scratch directory are reached through the
    // staging directory skopeo is handed, never through its name.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), copy),
              (std::vector<std::string>{"--tmpdir", "/proc/self/fd/9/scratch"}));
    EXPECT_EQ(lines.back(), "oci:/proc/self/fd/9/layout");
    return {copy + 1, lines.end() - 1};
  }

  TempDir dir_;
};

TEST_F(StandInSkopeo, CommandLines) {
  const std::string registry = "docker://127.0.0.1:1/test/app:v1";
  // A storage of the vfs driver, whose images skopeo would find there.
  const std::string root = dir_ / "s/root";
  ASSERT_TRUE(harness::MakeDirs(root + "/vfs-images"));
  const std::string storage = "containers-storage:[vfs@" + root + "+/s/run]localhost/tools/app:v1";
  // The staging directory, as skopeo is handed it.
  const std::string scratch = "/proc/self/fd/9/scratch";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> copy;
    std::string err;
  } cases[] = {
      {{"-i", registry},
       {"--quiet", "--remove-signatures", registry},
       "kestrune: copying " + registry + " failed: exit status 3\n"},
      {{"-i", registry, "--tls-verify=true"},
       {"--quiet", "--remove-signatures", registry},
       "kestrune: copying " + registry + " failed: exit status 3\n"},
      {{"--tls-verify=false", "-i", registry},
       {"--quiet", "--remove-signatures", "--src-tls-verify=false", registry},
       "kestrune: copying " + registry + " failed: exit status 3\n"},
      // A storage named with its driver and root is an additional image
      // store of a scratch storage of the import's, with the options given;
      // the line names the reference as given.
      {{"-i", storage},
       {"--quiet", "--remove-signatures",
        "containers-storage:[vfs@" + scratch + "/storage+" + scratch + "/run:vfs.imagestore=" + root +
            "]localhost/tools/app:v1"},
       "kestrune: copying " + storage + " failed: exit status 3\n"},
      {{"-i", "containers-storage:[vfs@" + root + ":vfs.ignore_chown_errors=true]app", "--name", "app"},
       {"--quiet", "--remove-signatures",
        "containers-storage:[vfs@" + scratch + "/storage+" + scratch + "/run:vfs.imagestore=" + root +
            ",vfs.ignore_chown_errors=true]app"},
       "kestrune: copying containers-storage:[vfs@" + root +
           ":vfs.ignore_chown_errors=true]app failed: exit status 3\n"},
      // One that holds no images of the driver is not opened: the library
      // would make its directories.
      {{"-i", "containers-storage:[vfs@" + dir_ / "s" + "]app", "--name", "app"},
       {},
       "kestrune: copying containers-storage:[vfs@" + dir_ / "s" + "]app failed: the storage " + dir_ / "s" +
           " holds no images of the vfs driver: stat " + dir_ / "s/vfs-images" + ": no such file or directory\n"},
      // Any other goes as given: skopeo opens the storage itself.
      {{"-i", "containers-storage:localhost/tools/app:v1"},
       {"--quiet", "--remove-signatures", "containers-storage:localhost/tools/app:v1"},
       "kestrune: copying containers-storage:localhost/tools/app:v1 failed: exit status 3\n"},
      {{"-i", "containers-storage:[/s/root+/s/run]localhost/tools/app:v1"},
       {"--quiet", "--remove-signatures", "containers-storage:[/s/root+/s/run]localhost/tools/app:v1"},
       "kestrune: copying containers-storage:[/s/root+/s/run]localhost/tools/app:v1 failed: exit status 3\n"},
      {{"-i", "containers-storage:[vfs@/s/a,b+/s/run]localhost/tools/app:v1"},
       {"--quiet", "--remove-signatures", "containers-storage:[vfs@/s/a,b+/s/run]localhost/tools/app:v1"},
       "kestrune: copying containers-storage:[vfs@/s/a,b+/s/run]localhost/tools/app:v1 failed: exit status 3\n"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sys::RemoveAll(dir_ / "argv").has_value());
    Outcome o = load(c.args);
    EXPECT_EQ(o.status, 125) << c.args[1];
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(copied(), c.copy) << c.args[1];
    EXPECT_EQ(Entries(dir_ / "store/images"), std::vector<std::string>{});
  }
}

// Only a registry is reached over the network: for any other source the
// flag would do nothing, so it is refused before anything is touched.
TEST_F(StandInSkopeo, TlsVerifyFalseOnlyForARegistry) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-i", "rootfs.tar"}, "rootfs.tar is not one"},
      {{"-i", "-", "--name", "x"}, "standard input is not one"},
      {{"-i", "oci:layout"}, "oci:layout is not one"},
      {{"-i", "oci-archive:oci.tar"}, "oci-archive:oci.tar is not one"},
      {{"-i", "missing.tar"}, "missing.tar is not one"},
      {{"-i", "containers-storage:localhost/app:v1"}, "containers-storage:localhost/app:v1 is not one"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--tls-verify=false");
    Outcome o = load(args);
    EXPECT_EQ(o.status, 125) << c.args[1];
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "kestrune: --tls-verify=false is for images copied from a registry (docker://...); " + c.err + "\n");
    EXPECT_FALSE(harness::Exists(dir_ / "store")) << c.args[1];
    EXPECT_FALSE(harness::Exists(dir_ / "argv")) << c.args[1];
  }
  // The default, said aloud, changes nothing; anything but a boolean is refused.
  Outcome plain = load({"-i", "rootfs.tar", "--tls-verify=true", "--tls-verify"});
  EXPECT_EQ(plain.out, "Loaded image: rootfs\n") << plain.err;
  Outcome bad = load({"-i", "rootfs.tar", "--name", "other", "--tls-verify=no"});
  EXPECT_EQ(bad.status, 125);
  EXPECT_EQ(bad.err, "kestrune: invalid boolean value \"no\" for -tls-verify: parse error\n");
  EXPECT_EQ(Entries(dir_ / "store/images"), std::vector<std::string>{"rootfs"});
}

// podman's images, as skopeo reads them from a containers storage: filled
// here by skopeo itself (vfs driver, the storage's own root and run root),
// then loaded by reference. As an ordinary user skopeo enters a user
// namespace of its own for the storage, which needs newuidmap.
// COMMAND as the owner of a containers storage that skopeo filled: in a user
// namespace of the user's subordinate ids for an ordinary user.
Outcome asOwner(std::vector<std::string> command) {
  if (::geteuid() != 0) command.insert(command.begin(), {"unshare", "--map-root-user", "--map-auto"});
  return harness::Run(command[0], {command.begin() + 1, command.end()});
}

TEST(LoadContainersStorage, ImageCopiedFromTheStorage) {
  if (Found("skopeo").empty()) GTEST_SKIP() << "skopeo is not installed";
  if (::geteuid() != 0 && Found("newuidmap").empty())
    GTEST_SKIP() << "skopeo needs newuidmap (package uidmap) for a containers storage as an ordinary user";
  TempDir dir;
  // As an ordinary user the storage holds files of the user's subordinate
  // ids, which only a user namespace with those ids may list or remove:
  // without this, every run as that user would leave its directory behind.
  struct StorageRemoval {
    std::string at;
    ~StorageRemoval() {
      if (::geteuid() != 0) asOwner({"rm", "-rf", at});
    }
  } removal{dir / "cs"};
  ASSERT_TRUE(harness::MakeDirs(dir / "home/.config/containers"));
  harness::WriteFile(dir / "home/.config/containers/policy.json",
                     "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}\n");
  auto run = [&](const std::vector<std::string>& args, const std::string& program = "") {
    harness::Invocation inv;
    inv.args = args;
    inv.env = harness::StoreEnv(dir / "store", dir / "home");
    return harness::Exec(inv, program);
  };
  images::WriteOciLayout(dir / "layout", images::LayeredImage());
  const std::string storage = "containers-storage:[vfs@" + dir / "cs/root" + "+" + dir / "cs/run" + "]";
  const std::string ref = storage + "localhost/tools/layered:v1";
  Outcome filled = run({"copy", "--quiet", "oci:" + dir / "layout:latest", ref}, Found("skopeo"));
  if (filled.status != 0) GTEST_SKIP() << "skopeo cannot fill a containers storage here: " << filled.err;
  // The storage is only read: not a file of it changes, and its run root,
  // gone as after a reboot, is not made again.
  ASSERT_EQ(asOwner({"rm", "-rf", dir / "cs/run"}).status, 0);
  auto snapshot = [&] {
    return harness::SortedLines(asOwner({"find", dir / "cs", "-printf", "%p %y %m %s %T@ %C@\\n"}).out);
  };
  const std::string before = snapshot();

  Outcome loaded = run({"load", "-i", ref});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "Loaded image: layered\n");
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(images::Listing(dir / "store/images/layered/rootfs"), images::LayeredListing);
  EXPECT_NE(harness::ReadFile(dir / "store/images/layered/image.json").find("\"source\": \"" + ref + "\""),
            std::string::npos);
  std::vector<std::string> kept = Entries(dir / "store/images/layered");
  std::erase(kept, "manifest-digest");
  EXPECT_EQ(kept, (std::vector<std::string>{"config.json", "image.json", "layers", "rootfs"}));
  EXPECT_TRUE(snapshot() == before) << "the storage changed";
  EXPECT_FALSE(harness::Exists(dir / "cs/run")) << "its run root was made";

  // A name the storage does not hold fails with skopeo's reason, in one line.
  Outcome absent = run({"load", "-i", storage + "localhost/absent:v1", "--name", "absent"});
  EXPECT_EQ(absent.status, 125);
  EXPECT_EQ(absent.err.rfind("kestrune: copying " + storage + "localhost/absent:v1 failed: ", 0), 0) << absent.err;
  EXPECT_EQ(std::count(absent.err.begin(), absent.err.end(), '\n'), 1) << absent.err;
  EXPECT_EQ(absent.err.find("/scratch/"), std::string::npos) << "skopeo's line names the storage as given";
  EXPECT_EQ(Entries(dir / "store/images"), std::vector<std::string>{"layered"});
}

}  // namespace
