// Requested names to edits, over spec directories the tests write. The host
// device node of every spec is /dev/null, the character device 1:3 that
// every host has.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdi/cdi.h"
#include "cdi/edits.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace cdi {
namespace {

// Two spec directories and a library directory in a temporary directory. googletest makes a new
// fixture for each test, so no spec written by one test is seen by another.
class Resolving : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode matters: a spec in a directory that any user may write is refused, and each test
    // but SpecsAnyoneMayWrite relies on these directories passing.
    ASSERT_TRUE(sys::MkdirAll(etc(), 0755));
    ASSERT_TRUE(sys::MkdirAll(run(), 0755));
    ASSERT_TRUE(sys::MkdirAll(t_ / "lib", 0755));
    // A bind's host path must exist, since mount() stats it; what the file holds plays no part
    // there.
    ASSERT_TRUE(sys::WriteFile(t_ / "lib/libgpu.so.1", "elf"));
  }
  std::string etc() const { return t_ / "etc"; }
  std::string run() const { return t_ / "run"; }
  // The order is the precedence: a device in run() wins over one of the same name in etc().
  std::vector<std::string> dirs() const { return {etc(), run()}; }
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    ASSERT_TRUE(sys::WriteFile(path, text, mode));
    // The umask may strip bits when the file is created, so 0666 could end as 0644; chmod sets the
    // mode exactly as asked.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  sys::Result<Resolution> resolve(std::vector<std::string> names) { return Resolve(names, dirs()); }
  std::string lib() const { return t_ / "lib"; }

  sys::TempDir t_;
};

// A YAML spec the way NVIDIA's generator writes one: an "all" device, global
// edits with the libraries and the hooks.
std::string gpuYaml(const std::string& lib) {
  // Device "1" gives a type and numbers, which are compared with those of /dev/null, while "0"
  // gives none and skips that comparison. The spec's own node has no hostPath, so its path names
  // the host's node too. Of the four hooks, Understand carries out the first two and leaves the
  // last two to the warning.
  return "cdiVersion: 0.5.0\n"
         "kind: acme.com/gpu\n"
         "devices:\n"
         "- name: \"0\"\n"
         "  containerEdits:\n"
         "    deviceNodes:\n"
         "    - {path: /dev/gpu0, hostPath: /dev/null}\n"
         "- name: \"1\"\n"
         "  containerEdits:\n"
         "    deviceNodes:\n"
         "    - {path: /dev/gpu1, hostPath: /dev/null, type: c, major: 1, minor: 3}\n"
         "    env: [GPU_ONE=1]\n"
         "- name: all\n"
         "  containerEdits:\n"
         "    deviceNodes:\n"
         "    - {path: /dev/gpu0, hostPath: /dev/null}\n"
         "    - {path: /dev/gpu1, hostPath: /dev/null}\n"
         "containerEdits:\n"
         "  env: [GPU_DRIVER=9]\n"
         "  deviceNodes:\n"
         "  - {path: /dev/null}\n"
         "  mounts:\n"
         "  - {hostPath: " +
         lib +
         "/libgpu.so.1, containerPath: /usr/lib/x/libgpu.so.1, options: [ro, nosuid, nodev, bind]}\n"
         "  - {hostPath: " +
         lib +
         ", containerPath: /opt/gpu, options: [rw, rbind]}\n"
         "  hooks:\n"
         "  - {hookName: createContainer, path: /usr/bin/nvidia-ctk,\n"
         "     args: [nvidia-ctk, hook, create-symlinks, --link, libgpu.so.1::/usr/lib/x/libgpu.so]}\n"
         "  - {hookName: createContainer, path: /usr/bin/nvidia-ctk,\n"
         "     args: [nvidia-ctk, hook, update-ldcache, --folder, /usr/lib/x, --folder=/opt/gpu]}\n"
         "  - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, chmod, --mode, '755']}\n"
         "  - {hookName: createContainer, path: /usr/bin/nvidia-cdi-hook, args: [nvidia-cdi-hook, "
         "enable-cuda-compat]}\n";
}

TEST_F(Resolving, DevicesWithTheirSpecsEdits) {
  write(run() + "/gpu.yaml", gpuYaml(lib()));
  // Asked for in the reverse of the file's order, so that the spec's edits are seen to go with the
  // first request and not with the first device in the file.
  auto r = resolve({"acme.com/gpu=1", "acme.com/gpu=0"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Requests.size(), 2u);
  const Edits& first = r->Requests[0];
  // The CDI spec's edits come with the first device of it, then the device's own.
  EXPECT_EQ(first.Env, (std::vector<std::pair<std::string, std::string>>{{"GPU_DRIVER", "9"}, {"GPU_ONE", "1"}}));
  // /dev/null comes first because Resolve applies the spec's edits before the device's.
  EXPECT_EQ(first.DeviceNodes, (std::vector<DeviceNode>{{"/dev/null", "/dev/null"}, {"/dev/null", "/dev/gpu1"}}));
  // The reverse of the spec's order: OrderMounts puts /opt/gpu, two names deep, before the
  // library's path, five deep. The flag at the end is readOnly, false for "rw" and true for "ro".
  EXPECT_EQ(first.Mounts,
            (std::vector<Bind>{{lib(), "/opt/gpu", false}, {lib() + "/libgpu.so.1", "/usr/lib/x/libgpu.so.1", true}}));
  EXPECT_EQ(first.Links, (std::vector<Link>{{"libgpu.so.1", "/usr/lib/x/libgpu.so"}}));
  // One folder was given as "--folder VALUE" and the other as "--folder=VALUE"; readFlags takes
  // both forms, in order.
  EXPECT_EQ(first.LibraryDirs, (std::vector<std::string>{"/usr/lib/x", "/opt/gpu"}));
  const Edits& second = r->Requests[1];
  // The spec was applied with the first request, so this one holds nothing but what device "0"
  // asks for itself.
  EXPECT_TRUE(second.Env.empty());
  EXPECT_TRUE(second.Mounts.empty());
  EXPECT_EQ(second.DeviceNodes, (std::vector<DeviceNode>{{"/dev/null", "/dev/gpu0"}}));
  // One line for both hooks. Each is named by the last part of its path and up to two arguments
  // after the first, so "--mode" and its value do not show.
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"CDI hooks skipped (kestrune runs no program a spec names): "
                                                  "\"nvidia-ctk hook chmod\", \"nvidia-cdi-hook enable-cuda-compat\""});
}

// "=all" is the device named so where there is one, else every device of
// the kind, each from the CDI spec that wins it; a device asked for twice
// counts once.
TEST_F(Resolving, AllDevices) {
  write(run() + "/gpu.yaml", gpuYaml(lib()));
  auto r = resolve({"acme.com/gpu=all", "acme.com/gpu=all"});
  ASSERT_TRUE(r) << r.error().Message();
  // The spec's /dev/null and the two nodes of the device named "all". Taking "all" to mean every
  // device would give five: one of the spec, one each of "0" and "1", and two of "all".
  EXPECT_EQ(r->Requests[0].DeviceNodes.size(), 3u);
  // The repeated name still gets an entry of its own, though an empty one, so Requests keeps one
  // entry for each name asked for.
  EXPECT_TRUE(r->Requests[1].DeviceNodes.empty());

  write(etc() + "/a.json", R"({"cdiVersion":"0.3.0","kind":"acme.com/nic","devices":[
      {"name":"b","containerEdits":{"env":["B=etc"]}},{"name":"a","containerEdits":{"env":["A=etc"]}}]})");
  write(run() + "/b.json", R"({"cdiVersion":"0.8.0","kind":"acme.com/nic","devices":[
      {"name":"a","containerEdits":{"env":["A=run"]}},{"name":"c","containerEdits":{"env":["C=run"]}}]})");
  // The kind nic has no device named "all", so this takes the other path: every winning device of
  // the kind, through ofKind.
  r = resolve({"acme.com/nic=all"});
  ASSERT_TRUE(r) << r.error().Message();
  // Sorted by file and then by place in the file, not by name, which would put A first. The "a" of
  // etc() lost to that of run(), so it appears where b.json has it, after "b" and before "c".
  EXPECT_EQ(r->Requests[0].Env,
            (std::vector<std::pair<std::string, std::string>>{{"B", "etc"}, {"A", "run"}, {"C", "run"}}));
}

// A later directory wins a device both define; two specs of one directory
// that define it make it no one's.
TEST_F(Resolving, Precedence) {
  write(etc() + "/x.yaml",
        "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n- {name: a, containerEdits: {env: [W=etc]}}\n");
  write(run() + "/x.json",
        R"({"cdiVersion":"0.4.0","kind":"acme.com/gpu","devices":[{"name":"a","containerEdits":{"env":["W=run"]}}]})");
  auto r = resolve({"acme.com/gpu=a"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Requests[0].Env, (std::vector<std::pair<std::string, std::string>>{{"W", "run"}}));
  // The same files with the directories swapped: precedence comes from the place in the list, not
  // from the path.
  r = Resolve({"acme.com/gpu=a"}, {run(), etc()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Requests[0].Env, (std::vector<std::pair<std::string, std::string>>{{"W", "etc"}}));

  write(run() + "/y.yaml",
        "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n- {name: a, containerEdits: {env: [W=y]}}\n");
  // x.json and y.yaml now have equal priority, so Index records a conflict. The definition in
  // etc() is no way out: it had already lost to x.json.
  r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "CDI device acme.com/gpu=a is defined both in " + run() + "/x.json and in " + run() + "/y.yaml");
  // List reports the same line as a problem instead of failing. It is the single problem, so a
  // definition that merely loses to a later directory is not one.
  EXPECT_EQ(List(dirs()).Problems, std::vector<std::string>{r.error().Message()});
}

// The message names the widest part that is missing: unknown() tries the vendor first, then the
// class, then the device. A request for "all" of a kind without specs ends there too, as ofKind
// finds nothing.
TEST_F(Resolving, UnknownNames) {
  write(etc() + "/x.yaml",
        "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n- {name: a, containerEdits: {env: [A=1]}}\n");
  const std::string searched = etc() + ", " + run();
  struct Case {
    std::string name, why;
  } cases[] = {
      {"other.com/gpu=a", "no CDI device other.com/gpu=a: no spec of vendor other.com in " + searched},
      {"acme.com/fpga=a", "no CDI device acme.com/fpga=a: no spec of class fpga of acme.com in " + searched},
      {"acme.com/fpga=all", "no CDI device acme.com/fpga=all: no spec of class fpga of acme.com in " + searched},
      {"acme.com/gpu=b",
       "no CDI device acme.com/gpu=b: the specs of acme.com/gpu in " + searched + " have no device b"},
  };
  for (const Case& c : cases) {
    auto r = resolve({c.name});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.why);
  }
  // A directory that does not exist is no error of its own; it counts as one that holds no specs.
  auto missing = Resolve({"acme.com/gpu=a"}, {t_ / "nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no CDI device acme.com/gpu=a: no spec of vendor acme.com in " + t_ / "nowhere");
}

// A spec that cannot be read fails the run when it may hold a device asked
// for, and is only told of otherwise.
TEST_F(Resolving, MalformedSpecs) {
  write(etc() + "/gpu.yaml",
        "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n- {name: a, containerEdits: {env: [A=1]}}\n");
  // The device lacks containerEdits, so the spec is not read, but its kind is still known. That
  // lets mayHold rule it out when a gpu is asked for.
  write(etc() + "/nic.json", R"({"cdiVersion":"0.3.0","kind":"acme.com/nic","devices":[{"name":"x"}]})");
  auto r = resolve({"acme.com/gpu=a"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"CDI spec " + etc() + "/nic.json is left out: device \"x\" has no edits"});
  // Now the kind matches, so what was a warning above fails the request, with the same reason.
  r = resolve({"acme.com/nic=x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CDI spec " + etc() + "/nic.json: device \"x\" has no edits");

  // One that tells nothing may hold anything, unless a directory of higher
  // precedence defines the device.
  write(etc() + "/zz.yaml", "{not: [yaml");
  // zz.yaml gives neither kind nor names, so mayHold says yes for any device. Its priority equals
  // that of gpu.yaml, which does define "a", and an equal one is enough to fail: the two might
  // conflict.
  r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  // Only the start is compared, which leaves the line number and the parser's own words open.
  EXPECT_TRUE(r.error().Message().starts_with("CDI spec " + etc() + "/zz.yaml: invalid YAML at line "))
      << r.error().Message();
  write(run() + "/gpu.json",
        R"({"cdiVersion":"0.3.0","kind":"acme.com/gpu","devices":[{"name":"a","containerEdits":{"env":["A=2"]}}]})");
  // The device now comes from run(), so brokenHolding looks at specs of that priority or higher
  // and passes over zz.yaml.
  r = resolve({"acme.com/gpu=a"});
  ASSERT_TRUE(r) << r.error().Message();
  // One for nic.json and one for zz.yaml: neither stopped the run, so both are told of.
  EXPECT_EQ(r->Warnings.size(), 2u);
  // "all" looks at unread specs of every priority, because even a low one may hold a further
  // device that the answer would lack. So zz.yaml counts again.
  r = resolve({"acme.com/gpu=all"});
  ASSERT_FALSE(r);

  // A newer version is told as such.
  write(run() + "/new.json",
        R"({"cdiVersion":"1.1.0","kind":"acme.com/gpu","devices":[{"name":"a","containerEdits":{"env":["A=3"]}}]})");
  // new.json lies beside the gpu.json that defines "a", so its priority is high enough to fail the
  // request. zz.yaml is still below it and is not the one reported.
  r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "CDI spec " + run() + "/new.json: cdiVersion \"1.1.0\" is newer than kestrune reads (0.8.0)");
}

// A spec anyone may write is refused, whatever is asked for: its own mode,
// its directory's (the sticky bit too, which keeps no one from adding a
// spec), or the directory its link leads to.
TEST_F(Resolving, SpecsAnyoneMayWrite) {
  const std::string good =
      "cdiVersion: 0.3.0\nkind: acme.com/gpu\ndevices:\n- {name: a, containerEdits: {env: [A=1]}}\n";
  write(etc() + "/gpu.yaml", good, 0666);
  auto r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CDI spec " + etc() + "/gpu.yaml is refused: it is writable by any user");
  ASSERT_EQ(::chmod((etc() + "/gpu.yaml").c_str(), 0644), 0);
  // With the mode alone changed the name resolves, so the refusal above came from the mode.
  ASSERT_TRUE(resolve({"acme.com/gpu=a"}));

  // The mode that /tmp commonly has. The file itself is 0644 by now, so the directory alone is the
  // cause.
  ASSERT_EQ(::chmod(etc().c_str(), 01777), 0);
  r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "CDI spec " + etc() + "/gpu.yaml is refused: the directory " + etc() + " is writable by any user");
  // Put back so that the last case can fail through the link alone.
  ASSERT_EQ(::chmod(etc().c_str(), 0755), 0);

  ASSERT_TRUE(sys::MkdirAll(t_ / "open", 0755));
  // Set by chmod because the umask may have narrowed a mode passed to MkdirAll.
  ASSERT_EQ(::chmod((t_ / "open").c_str(), 0777), 0);
  write(t_ / "open/real.yaml", good);
  // Moved out of etc() so that the link in run() is the one spec left. The link's own directory
  // and the file it leads to have narrow modes; only the directory of that file is open.
  ASSERT_EQ(::rename((etc() + "/gpu.yaml").c_str(), (t_ / "kept.yaml").c_str()), 0);
  ASSERT_EQ(::symlink((t_ / "open/real.yaml").c_str(), (run() + "/gpu.yaml").c_str()), 0);
  r = resolve({"acme.com/gpu=a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "CDI spec " + run() + "/gpu.yaml is refused: it leads to the directory " +
                                     t_ / "open" + ", which is writable by any user");
}

// What a device asks that a sandbox cannot give, or that the host does not
// have, is refused naming the CDI spec, the device and what it is.
TEST_F(Resolving, EditsThatCannotBeHonoured) {
  // A host path that exists but is a regular file, for the case that gets past Stat and fails the
  // device test.
  write(t_ / "file", "x");
  struct Case {
    std::string edits, why;
  } cases[] = {
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":"/dev/null","type":"b"}]})",
       "/dev/null is a character device, not of type b"},
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":"/dev/null","major":1,"minor":5}]})",
       "/dev/null is device 1:3 on this host, not 1:5"},
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":"/dev/null","major":2}]})",
       "is device 1:3 on this host, not 2:0"},
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":"/dev/null","type":"p"}]})", "device node /dev/x is a FIFO"},
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":")" + t_ / "file" + R"("}]})",
       "is not a character or block device"},
      {R"({"deviceNodes":[{"path":"/dev/x","hostPath":"/dev/nonexistent-cdi"}]})",
       "stat /dev/nonexistent-cdi: no such file or directory"},
      {R"({"deviceNodes":[{"path":"dev/x","hostPath":"/dev/null"}]})", "device node path dev/x is not absolute"},
      {R"({"mounts":[{"hostPath":"tmpfs","containerPath":"/t","type":"tmpfs"}]})",
       "the mount at /t is of type \"tmpfs\"; kestrune makes only bind mounts"},
      {R"({"mounts":[{"hostPath":"/dev/null","containerPath":"/t","options":["bind","exec"]}]})",
       "the mount at /t has the option \"exec\", which kestrune cannot honour"},
      {R"({"mounts":[{"hostPath":"/dev/null","containerPath":"t"}]})", "mount path t is not absolute"},
      {R"({"mounts":[{"hostPath":"/nonexistent-cdi","containerPath":"/t"}]})", "stat /nonexistent-cdi: no such file"},
      {R"({"intelRdt":{"closID":"x"}})", "intelRdt is not supported: kestrune does not manage resources"},
      {R"({"mounts":[{"hostPath":"/dev/null","containerPath":"/t\u001b[2J"}]})",
       "the path \"/t\\x1b[2J\" holds characters that cannot be shown"},
      {R"({"additionalGids":[4242424]})", "additionalGids asks for group 4242424, which you are not in"},
      {R"({"env":["A=1"],"future":true})", "the field \"devices[0].containerEdits.future\" is not known to kestrune"},
  };
  // Each case overwrites x.json, so just one faulty edit is present at a time. In the case with
  // major 2 and no minor, the minor stays 0; as one of the two is not 0 both are compared, hence
  // "not 2:0" against the host's 1:3.
  for (const Case& c : cases) {
    write(etc() + "/x.json",
          R"({"cdiVersion":"0.7.0","kind":"acme.com/gpu","devices":[{"name":"a","containerEdits":)" + c.edits + "}]}");
    auto r = resolve({"acme.com/gpu=a"});
    ASSERT_FALSE(r) << c.edits;
    // The start shows that the device is named as well as the spec; the reason is searched for
    // apart, since several cases give only a piece of it.
    EXPECT_TRUE(r.error().Message().starts_with("CDI spec " + etc() + "/x.json, device a: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
  }
  // An unknown field of a device not asked for, or of an unused spec, is no one's concern.
  write(etc() + "/x.json", R"({"cdiVersion":"0.7.0","kind":"acme.com/gpu","devices":[
      {"name":"a","containerEdits":{"env":["A=1"],"additionalGids":[)" +
                               std::to_string(::getegid()) + R"(]}},
      {"name":"b","containerEdits":{"env":["B=1"],"future":1}}]})");
  write(
      etc() + "/y.json",
      R"({"cdiVersion":"0.7.0","kind":"acme.com/nic","future":1,"devices":[{"name":"a","containerEdits":{"env":["A=1"]}}]})");
  // Unknown fields are looked at when a spec or device is applied, not when it is read, so neither
  // "b" nor y.json matters here. The group asked for is the caller's effective one, which inGroup
  // accepts at once.
  ASSERT_TRUE(resolve({"acme.com/gpu=a"}));
  auto r = resolve({"acme.com/nic=a"});
  ASSERT_FALSE(r);
  // No device is named, because the field is the spec's own: Applier::Spec fails before the device
  // is reached.
  EXPECT_EQ(r.error().Message(), "CDI spec " + etc() + "/y.json: the field \"future\" is not known to kestrune");
}

// Hooks kestrune cannot do itself, and those with arguments it does not know.
TEST_F(Resolving, HooksThatAreSkipped) {
  // The first hook has a flag readFlags does not know, the second a link path that is not
  // absolute, and the third an unknown program. The last is carried out: "--container-spec" is a
  // flag that create-symlinks ignores along with its value.
  write(etc() + "/x.yaml", R"(cdiVersion: 0.5.0
kind: acme.com/gpu
devices:
- name: a
  containerEdits:
    hooks:
    - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, update-ldcache, --unknown, x]}
    - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, create-symlinks, --link, "relative::lib"]}
    - {hookName: poststop, path: "/opt/\e]0;evil", args: [x]}
    - {hookName: createContainer, path: /usr/bin/nvidia-ctk, args: [nvidia-ctk, hook, create-symlinks, --link, "b::/x", --container-spec, /s]}
)");
  auto r = resolve({"acme.com/gpu=a"});
  ASSERT_TRUE(r) << r.error().Message();
  // The target "b" may be relative; it is the path after "::" that must start with a slash.
  EXPECT_EQ(r->Requests[0].Links, (std::vector<Link>{{"b", "/x"}}));
  EXPECT_TRUE(r->Requests[0].LibraryDirs.empty());
  // The third hook shows its program alone, because its one argument is args[0], which is left
  // out. The escape byte from the spec is printed as \x1b, so a terminal does not act on it.
  EXPECT_EQ(r->Warnings,
            std::vector<std::string>{"CDI hooks skipped (kestrune runs no program a spec names): "
                                     "\"nvidia-ctk hook update-ldcache\", \"nvidia-ctk hook create-symlinks\", "
                                     "\"\\x1b]0;evil\""});
}

// Files that are no spec to read: a FIFO does not hold the run, a file
// beyond the size limit is not read to its end.
TEST_F(Resolving, FilesThatAreNoSpec) {
  // Opening a FIFO to read normally blocks until a writer comes, and here none does: a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo((etc() + "/fifo.json").c_str(), 0644), 0);
  // 5 << 20 is 5242880 bytes, above the limit of 4194304 that the message gives.
  ASSERT_TRUE(sys::WriteFile(etc() + "/big.json", std::string(5 << 20, ' ')));
  // A directory with a spec's ending is passed over without a problem, unlike the FIFO.
  ASSERT_TRUE(sys::MkdirAll(etc() + "/sub.json"));
  // Broken as JSON, yet absent from the problems below: a file with this ending is not taken for a
  // spec.
  write(etc() + "/notes.txt", "{");
  Listing l = List(dirs());
  EXPECT_TRUE(l.Devices.empty());
  // big.json comes before fifo.json although it was made after it, so the order is not that of
  // creation.
  EXPECT_EQ(l.Problems,
            (std::vector<std::string>{"CDI spec " + etc() + "/big.json is left out: it is larger than 4194304 bytes",
                                      "CDI spec " + etc() + "/fifo.json is left out: it is not a regular file"}));
}

// OrderMounts works on the list alone, so no fixture is needed and none of these paths has to
// exist.
TEST(Mounts, ShallowFirstAndLastWins) {
  std::vector<Bind> m = {{"/a", "/usr/lib/x/y", true},
                         {"/b", "/opt", false},
                         {"/c", "/usr/lib/x", true},
                         {"/d", "/opt/", true},
                         {"/e", "/usr/bin", true}};
  // "/opt" and "/opt/" are one destination once cleaned; the walk from the end meets "/d" first
  // and drops "/b", and the path stays as written, "/opt/". The depths are then 1, 2, 3 and 4.
  // Made in the order given, "/c" at /usr/lib/x would cover "/a" one level below it.
  OrderMounts(m);
  EXPECT_EQ(
      m,
      (std::vector<Bind>{
          {"/d", "/opt/", true}, {"/e", "/usr/bin", true}, {"/c", "/usr/lib/x", true}, {"/a", "/usr/lib/x/y", true}}));
}

}  // namespace
}  // namespace cdi
