// run --device VENDOR/CLASS=NAME with the real bwrap: devices from CDI specs
// the tests write, in YAML and in JSON. The device nodes are copies of the
// null device made with mknod where the test runs as root, and the null
// device itself for an ordinary user, bound at the paths a GPU's would be.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "harness.h"
#include "sys/fs.h"

using harness::Exec;
using harness::Exists;
using harness::Outcome;

namespace {

class Cdi : public harness::DemoStore {
 protected:
  void SetUp() override {
    DemoStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rootfs_ = home() + "/images/demo/rootfs";
    specs_ = dir("cdi");
    dir("lib");
    file(t_ / "lib/libgpu.so.1", "gpu library\n");
    node_ = "/dev/null";
    if (::geteuid() == 0) {
      node_ = t_ / "gpu-node";
      ASSERT_EQ(::mknod(node_.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
      ASSERT_EQ(::chmod(node_.c_str(), 0666), 0);
    }
  }

  // A directory or file of the test, with the modes a spec directory has
  // whatever the test's umask.
  std::string dir(const std::string& rel) {
    const std::string p = t_ / rel;
    EXPECT_TRUE(sys::MkdirAll(p));
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p;
  }
  void file(const std::string& path, const std::string& text, mode_t mode = 0644) {
    harness::WriteFile(path, text, mode);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
  }
  Outcome run(std::vector<std::string> args) { return Exec(inv(std::move(args))); }
  // Everything under the test's directory but the image and the specs, to
  // tell whether the host changed.
  std::string hostSnapshot() { return harness::Tree(t_.path(), {}, {rootfs_, specs_}); }

  // A spec of three devices and an "all", with the libraries and hooks of
  // the whole kind, as NVIDIA's generator writes one.
  std::string gpuSpec() const {
    return "cdiVersion: 0.5.0\n"
           "kind: acme.com/gpu\n"
           "devices:\n"
           "- name: \"0\"\n"
           "  containerEdits:\n"
           "    deviceNodes: [{path: /dev/gpu0, hostPath: " +
           node_ +
           "}]\n"
           "- name: \"1\"\n"
           "  containerEdits:\n"
           "    deviceNodes: [{path: /dev/gpu1, hostPath: " +
           node_ +
           ", type: c, major: 1, minor: 3}]\n"
           "- name: all\n"
           "  containerEdits:\n"
           "    deviceNodes:\n"
           "    - {path: /dev/gpu0, hostPath: " +
           node_ +
           "}\n"
           "    - {path: /dev/gpu1, hostPath: " +
           node_ +
           "}\n"
           "containerEdits:\n"
           "  env: [GPU_DRIVER_VERSION=555.1]\n"
           "  deviceNodes: [{path: /dev/gpuctl, hostPath: " +
           node_ +
           ", permissions: rw}]\n"
           "  mounts:\n"
           "  - {hostPath: " +
           t_ / "lib/libgpu.so.1" +
           ", containerPath: /usr/lib/gpu/libgpu.so.1,\n"
           "     options: [ro, nosuid, nodev, bind]}\n"
           "  hooks:\n"
           "  - hookName: createContainer\n"
           "    path: /usr/bin/nvidia-ctk\n"
           "    args: [nvidia-ctk, hook, create-symlinks, --link, 'libgpu.so.1::/usr/lib/gpu/libgpu.so',\n"
           "           --link, '../gpu0::/dev/by-path/pci-0000:3b:00.0-card']\n"
           "  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, update-ldcache, "
           "--folder, "
           "/usr/lib/gpu]}\n"
           "  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, chmod, --mode, '755', "
           "--path, /dev/dri]}\n";
  }

  std::string rootfs_, specs_, node_;
};

const std::string skippedChmod =
    "kestrune: warning: CDI hooks skipped (kestrune runs no program a spec names): \"nvidia-ctk hook chmod\"\n";

// One device and its kind's edits: the nodes usable, the library bound
// read-only and found by its link, the links of the hook made, the
// variables in their order; the hook kestrune does not do is named once.
// A malformed spec of another kind only warns.
TEST_F(Cdi, DeviceWithTheEditsOfItsKind) {
  file(specs_ + "/gpu.yaml", gpuSpec());
  file(specs_ + "/other.json", R"({"cdiVersion":"0.6.0","kind":"other.com/fpga","devices":[{"name":"x"}]})");
  const std::string before = hostSnapshot();
  const std::string script =
      "for d in /dev/gpuctl /dev/gpu0; do echo x > $d && echo wrote $d; done; [ -e /dev/gpu1 ] || echo no gpu1; "
      "cat /usr/lib/gpu/libgpu.so; readlink /dev/by-path/pci-0000:3b:00.0-card; "
      "echo $GPU_DRIVER_VERSION $LD_LIBRARY_PATH; touch /usr/lib/gpu/libgpu.so.1 2>/dev/null || echo read-only";
  Outcome o = run({"--device", "acme.com/gpu=0", "--cdi-spec-dir", specs_, "-e", "LD_LIBRARY_PATH=/opt/lib", "demo",
                   "sh", "-c", script});
  EXPECT_EQ(
      o.out,
      "wrote /dev/gpuctl\nwrote /dev/gpu0\nno gpu1\ngpu library\n../gpu0\n555.1 /usr/lib/gpu:/opt/lib\nread-only\n");
  EXPECT_EQ(o.err, "kestrune: warning: CDI spec " + specs_ + "/other.json is left out: device \"x\" has no edits\n" +
                       skippedChmod);
  EXPECT_EQ(o.status, 0);
  // The library's link is made in the image, as its mount point is; the
  // one below the sandbox's /dev is bwrap's; the host is as it was.
  EXPECT_EQ(harness::ReadLink(rootfs_ + "/usr/lib/gpu/libgpu.so"), "libgpu.so.1");
  EXPECT_FALSE(Exists(rootfs_ + "/dev/by-path"));
  EXPECT_EQ(hostSnapshot(), before);
  // The next run finds the link in the image, and leaves it so.
  Outcome again =
      run({"--device", "acme.com/gpu=0", "--cdi-spec-dir", specs_, "demo", "cat", "/usr/lib/gpu/libgpu.so"});
  EXPECT_EQ(again.out, "gpu library\n") << again.err;
  EXPECT_EQ(again.status, 0);
}

// On a writable root the links are bwrap's to make, in the overlay: none is
// made in the image, and one the image has already is left to it.
TEST_F(Cdi, LinksOnAWritableRoot) {
  if (!harness::BwrapHasOverlay()) GTEST_SKIP() << "this bwrap has no overlay";
  file(specs_ + "/gpu.yaml", gpuSpec());
  const std::vector<std::string> device = {"--device", "acme.com/gpu=0", "--cdi-spec-dir", specs_};
  auto writable = [&] {
    std::vector<std::string> args = device;
    args.insert(args.end(), {"--writable-tmpfs", "demo", "sh", "-c",
                             "cat /usr/lib/gpu/libgpu.so; readlink /dev/by-path/pci-0000:3b:00.0-card"});
    return run(args);
  };
  Outcome o = writable();
  EXPECT_EQ(o.out, "gpu library\n../gpu0\n") << o.err;
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(Exists(rootfs_ + "/usr/lib/gpu/libgpu.so"));
  std::vector<std::string> plain = device;
  plain.insert(plain.end(), {"demo", "true"});
  EXPECT_EQ(run(plain).status, 0);
  EXPECT_EQ(harness::ReadLink(rootfs_ + "/usr/lib/gpu/libgpu.so"), "libgpu.so.1");
  Outcome again = writable();
  EXPECT_EQ(again.out, "gpu library\n../gpu0\n") << again.err;
  EXPECT_EQ(again.status, 0);
  // Whatever the image has at a link's place stays what it is.
  ASSERT_EQ(::unlink((rootfs_ + "/usr/lib/gpu/libgpu.so").c_str()), 0);
  file(rootfs_ + "/usr/lib/gpu/libgpu.so", "the image's own\n");
  Outcome own = writable();
  EXPECT_EQ(own.out, "the image's own\n../gpu0\n") << own.err;
  EXPECT_EQ(own.status, 0);
}

// "=all" is the kind's device of that name; a JSON spec of another kind
// binds a directory writable, as its options say.
TEST_F(Cdi, AllDevicesAndAWritableBind) {
  file(specs_ + "/gpu.yaml", gpuSpec());
  dir("share");
  file(specs_ + "/nic.json", R"({"cdiVersion":"0.8.0","kind":"acme.com/nic","devices":[{"name":"eth0","containerEdits":{
      "env":["NIC=eth0"],"mounts":[{"hostPath":")" +
                                 t_ / "share" + R"(","containerPath":"/mnt/share","options":["rw","rbind"]}]}}]})");
  Outcome o = run({"--cdi-spec-dir", specs_, "--device", "acme.com/gpu=all", "--device", "acme.com/nic=eth0", "demo",
                   "sh", "-c", "ls /dev | grep gpu; echo $NIC > /mnt/share/out"});
  EXPECT_EQ(o.out, "gpu0\ngpu1\ngpuctl\n");
  EXPECT_EQ(o.err, skippedChmod);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(harness::ReadFile(t_ / "share/out"), "eth0\n");
}

// Two specs of one kind: the later directory wins a device both define,
// whichever order the directories are given in; "=all" of a kind without
// an "all" device is every device, each from the CDI spec that wins it.
TEST_F(Cdi, PrecedenceOfDirectories) {
  const std::string etc = dir("etc-cdi"), var = dir("var-cdi");
  file(etc + "/gpu.yaml",
       "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n"
       "- {name: a, containerEdits: {env: [A_FROM=etc]}}\n- {name: b, containerEdits: {env: [B_FROM=etc]}}\n");
  file(var + "/gpu.json", R"({"cdiVersion":"0.7.0","kind":"acme.com/gpu","devices":[
      {"name":"a","containerEdits":{"env":["A_FROM=var"]}}]})");
  struct Case {
    std::vector<std::string> dirs;
    std::string device, want;
  } cases[] = {
      {{etc, var}, "acme.com/gpu=a", "var -\n"},
      {{var, etc}, "acme.com/gpu=a", "etc -\n"},
      {{etc, var}, "acme.com/gpu=all", "var etc\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& d : c.dirs) args.insert(args.end(), {"--cdi-spec-dir", d});
    args.insert(args.end(), {"--device", c.device, "demo", "sh", "-c", "echo ${A_FROM:--} ${B_FROM:--}"});
    Outcome o = run(args);
    EXPECT_EQ(o.out, c.want) << c.device;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.status, 0);
  }
}

// Every refusal is one line with status 125, before anything is made in
// the image.
TEST_F(Cdi, RefusedRequestsAndSpecs) {
  file(specs_ + "/gpu.yaml", gpuSpec());
  struct Case {
    std::string file, text, device, err;
    mode_t mode = 0644;
  } cases[] = {
      {"", "", "acme.com/gpu=7",
       "no CDI device acme.com/gpu=7: the specs of acme.com/gpu in " + specs_ + " have no device 7"},
      {"", "", "other.com/gpu=0", "no CDI device other.com/gpu=0: no spec of vendor other.com in " + specs_},
      {"", "", "acme.com/fpga=all", "no CDI device acme.com/fpga=all: no spec of class fpga of acme.com in " + specs_},
      {"/more.json",
       R"({"cdiVersion":"0.5.0","kind":"acme.com/gpu","devices":[{"name":"7","containerEdits":{"env":[{}]}}]})",
       "acme.com/gpu=7", "CDI spec " + specs_ + "/more.json: devices[0].containerEdits.env[0] is not a text"},
      {"/next.json", R"({"cdiVersion":"0.9.0","kind":"acme.com/gpu","devices":[{"name":"0"}]})", "acme.com/gpu=0",
       "CDI spec " + specs_ + "/next.json: cdiVersion \"0.9.0\" is newer than kestrune reads (0.8.0)"},
      {"/open.json", R"({"cdiVersion":"0.5.0","kind":"other.com/x","devices":[]})", "acme.com/gpu=0",
       "CDI spec " + specs_ + "/open.json is refused: it is writable by any user", 0666},
      {"/tmp.json", R"({"cdiVersion":"0.5.0","kind":"acme.com/tmp","devices":[{"name":"t","containerEdits":{
           "mounts":[{"hostPath":"tmpfs","containerPath":"/scratch","type":"tmpfs"}]}}]})",
       "acme.com/tmp=t",
       "CDI spec " + specs_ +
           "/tmp.json, device t: the mount at /scratch is of type \"tmpfs\"; kestrune makes only "
           "bind mounts"},
      {"/new.json", R"({"cdiVersion":"0.8.0","kind":"acme.com/new","devices":[{"name":"n","containerEdits":{
           "env":["A=1"],"netDevices":[{"hostInterfaceName":"eth0","name":"eth0"}]}}]})",
       "acme.com/new=n",
       "CDI spec " + specs_ +
           "/new.json, device n: the field \"devices[0].containerEdits.netDevices\" is not known to "
           "kestrune"},
  };
  for (const Case& c : cases) {
    if (!c.file.empty()) file(specs_ + c.file, c.text, c.mode);
    Outcome o = run({"--device", c.device, "--cdi-spec-dir", specs_, "demo", "true"});
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n") << c.device;
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    if (!c.file.empty()) {
      ASSERT_EQ(::unlink((specs_ + c.file).c_str()), 0);
    }
  }
  EXPECT_FALSE(Exists(rootfs_ + "/proc")) << "no run got as far as the image";
}

// A spec binds what its author could bind with -v and --device, judged as
// those are: through the image's links, below the sandbox's /proc and /dev,
// out of the root; and a link it asks for is never made in a bound host
// directory.
TEST_F(Cdi, PathsAreJudgedAsBinds) {
  ASSERT_EQ(::symlink("/proc/self/root/oldroot/x", (rootfs_ + "/evil").c_str()), 0);
  dir("share");
  const std::string share = t_ / "share";
  struct Case {
    std::string edits, err;
  } cases[] = {
      {R"("mounts":[{"hostPath":")" + share + R"(","containerPath":"/evil/y"}])",
       "mount destination /evil/y leads into the sandbox's /proc: /proc/self/root/oldroot/x/y"},
      {R"("mounts":[{"hostPath":")" + share + R"(","containerPath":"/../../etc/x"}])",
       "bind destination escapes the rootfs: /../../etc/x"},
      {R"("deviceNodes":[{"path":"/dev/fd/9","hostPath":")" + node_ + R"("}])",
       "mount destination /dev/fd/9 leads into the sandbox's /dev/fd: /dev/fd/9"},
      {R"("mounts":[{"hostPath":")" + share +
           R"(","containerPath":"/mnt/share"}],"hooks":[{"hookName":"createContainer",
          "path":"/usr/bin/nvidia-ctk","args":["nvidia-ctk","hook","create-symlinks","--link","/etc/shadow::/mnt/share/l"]}])",
       "the link /mnt/share/l would lie in a bound host directory, where nothing is made"},
  };
  const std::string before = hostSnapshot();
  for (const Case& c : cases) {
    file(specs_ + "/x.json",
         R"({"cdiVersion":"0.5.0","kind":"acme.com/x","devices":[{"name":"x","containerEdits":{)" + c.edits + "}}]}");
    Outcome o = run({"--device", "acme.com/x=x", "--cdi-spec-dir", specs_, "demo", "true"});
    EXPECT_EQ(o.err, "kestrune: " + c.err + "\n");
    EXPECT_EQ(o.status, 125);
  }
  EXPECT_EQ(hostSnapshot(), before);
}

// doctor lists the devices of the standard directories, here a spec in
// /var/run/cdi on a tmpfs of the test's own mount namespace.
TEST_F(Cdi, DoctorListsTheDevices) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs on /run needs root";
  std::error_code ec;
  if (std::filesystem::canonical("/var/run", ec) != "/run") GTEST_SKIP() << "/var/run is not /run here";
  if (!harness::OwnMountNamespace()) GTEST_SKIP() << "cannot make a mount namespace";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "size=1m,mode=0755") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  ASSERT_EQ(::mkdir("/run/cdi", 0755), 0);
  file("/run/cdi/gpu.yaml", gpuSpec());
  file("/run/cdi/broken.yaml", "kind: [");
  Outcome o = harness::Exec(harness::Invocation{{"doctor"}, env(), "", ""});
  ::umount("/run");
  EXPECT_NE(
      o.out.find("PASS: CDI devices in /etc/cdi, /var/run/cdi: acme.com/gpu=0, acme.com/gpu=1, acme.com/gpu=all\n"),
      std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("WARNING: CDI spec /var/run/cdi/broken.yaml is left out: invalid YAML at line "),
            std::string::npos)
      << o.out;
}

}  // namespace
