// Images run as their makers configured them: an image whose config sets a
// PATH with its tool's directory first, another variable (twice, the later
// one winning), a WorkingDir its layers lack, an Entrypoint and a Cmd, and a
// label, loaded by docker:// from a loopback registry, as an OCI archive and
// as a Docker archive, run with the real bwrap and shown by inspect; beside
// it a plain root filesystem image, which keeps the fixed environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <tuple>

#include "harness.h"
#include "images.h"
#include "registry.h"
#include "sys/fs.h"

namespace {

using harness::Outcome;
using harness::TempDir;

const std::string toolPath = "/opt/tool/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const std::string fixedPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string descriptorDigest(const std::string& descriptor) {
  const size_t at = descriptor.find("\"digest\":\"") + 10;
  return descriptor.substr(at, descriptor.find('"', at) - at);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class ConfiguredImage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::BwrapWorks()) GTEST_SKIP() << "bwrap cannot make a user namespace here";
    ASSERT_TRUE(harness::MakeDirs(dir_ / "work"));
    ASSERT_TRUE(harness::MakeBusyboxRootfs(dir_ / "busybox"));
    image_.layers = {
        images::DirLayer(dir_ / "busybox"),
        images::OciLayer({images::Dir("opt"), images::Dir("opt/tool"), images::Dir("opt/tool/bin"),
                          images::File("opt/tool/bin/mytool",
                                       "#!/bin/sh\necho \"mytool $*\"\necho \"LANG=$LANG PWD=$(pwd)\"\n", 0755)})};
    image_.config = "{\"Env\":[\"PATH=" + toolPath +
                    "\",\"LANG=C.UTF-8\",\"LANG=en_US.UTF-8\"],\"WorkingDir\":\"/app/src\","
                    "\"Entrypoint\":[\"mytool\",\"--from-entrypoint\"],\"Cmd\":[\"default\"],\"User\":\"1000\","
                    "\"Labels\":{\"org.example.team\":\"build \\u001b[31m\"}}";
  }

  harness::Invocation invocation(const std::vector<std::string>& args) const {
    harness::Invocation inv;
    inv.args = args;
    if (registry_) inv.env.vars = registry_->env();
    inv.env.vars["KESTRUNE_HOME"] = home();
    inv.cwd = dir_ / "work";
    return inv;
  }
  Outcome kestrune(const std::vector<std::string>& args) const { return harness::Exec(invocation(args)); }
  std::string home() const { return dir_ / "store"; }
  std::string imageDir(const std::string& name) const { return home() + "/images/" + name; }

  // What inspect shows of an image loaded from `source`, createdAt aside.
  std::string inspected(const std::string& name, const std::string& source, const std::string& digest) const {
    std::string want = "[\n  {\n    \"name\": \"" + name + "\",\n    \"source\": \"" + source + "\",\n";
    want += "    \"createdAt\": \"(time)\",\n";
    if (!digest.empty()) want += "    \"manifestDigest\": \"" + digest + "\",\n";
    return want + R"(    "config": {
      "architecture": ")" +
           std::string(ShArch()) + R"(",
      "os": "linux",
      "Env": [
        "PATH=)" +
           toolPath +
           R"(",
        "LANG=C.UTF-8",
        "LANG=en_US.UTF-8"
      ],
      "WorkingDir": "/app/src",
      "Entrypoint": [
        "mytool",
        "--from-entrypoint"
      ],
      "Cmd": [
        "default"
      ],
      "User": "1000",
      "Labels": {
        "org.example.team": "build \u001b[31m"
      }
    },
    "layers": (layers),
    "bytes": (bytes)
  }
]
)";
  }
  static const char* ShArch() {
#if defined(__x86_64__)
    return "amd64";
#else
    return "arm64";
#endif
  }

  TempDir dir_;
  images::Image image_;
  std::unique_ptr<harness::Registry> registry_;
};

// The created time differs from load to load.
// The layers and the bytes an image takes differ with the store around it.
std::string withoutTime(std::string json) {
  const std::string key = "\"createdAt\": \"";
  for (size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
    const size_t end = json.find('"', at + key.size());
    json.replace(at + key.size(), end - at - key.size(), "(time)");
  }
  for (const auto& [member, open, close] : {std::tuple{"\"layers\": ", '[', ']'}, {"\"bytes\": ", '{', '}'}}) {
    const std::string k = member;
    for (size_t at = json.find(k); at != std::string::npos; at = json.find(k, at + 1)) {
      const size_t from = at + k.size();
      if (json[from] != open) continue;
      const size_t end = json.find(std::string("\n    ") + close, from);
      const size_t to = json[from + 1] == close ? from + 2 : end + 6;
      json.replace(from, to - from, k == "\"layers\": " ? "(layers)" : "(bytes)");
    }
  }
  return json;
}

TEST_F(ConfiguredImage, RunsAsConfiguredFromEverySource) {
  registry_ = std::make_unique<harness::Registry>(dir_ / "registry");
  if (!registry_->why.empty()) GTEST_SKIP() << "no loopback registry: " << registry_->why;
  const std::string layout = dir_ / "layout";
  const std::string descriptor = images::AddImage(layout, image_);
  const std::string manifest = descriptorDigest(descriptor);
  images::WriteIndexJSON(layout, {{"latest", descriptor}});
  const std::string repo = registry_->address + "/test/tool";
  Outcome pushed = harness::Exec(invocation({"copy", "--quiet", "oci:" + layout + ":latest", "docker://" + repo}),
                                 harness::Found("skopeo"));
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  ASSERT_TRUE(harness::PackTar(layout, dir_ / "work/tool.tar"));
  images::WriteDockerArchive(dir_ / "saved", image_);
  ASSERT_TRUE(harness::PackTar(dir_ / "saved", dir_ / "work/saved.tar"));
  ASSERT_TRUE(harness::MakeImage(home(), "plain"));

  Outcome pushedDigest =
      harness::Exec(invocation({"inspect", "--format", "{{.Digest}}", "docker://" + repo}), harness::Found("skopeo"));
  ASSERT_EQ(pushedDigest.status, 0) << pushedDigest.err;
  pushedDigest.out.pop_back();

  // The digest of the manifest the layers came from; a Docker archive has none.
  struct Source {
    std::string name, input, digest;
  } sources[] = {
      {"pulled", "docker://" + repo, pushedDigest.out},
      {"archived", "oci-archive:tool.tar", manifest},
      {"saved", "docker-archive:saved.tar", ""},
      {"layout", "tool.tar", manifest},  // a layout unpacked by tar: its own manifest
      {"unpacked", "saved.tar", ""},     // a Docker archive unpacked by tar has no manifest
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.input);
    Outcome loaded = kestrune({"load", "-i", s.input, "--name", s.name});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_TRUE(isDir(imageDir(s.name) + "/rootfs/app/src")) << "the WorkingDir is made at load";
    const std::string digest = harness::Exists(imageDir(s.name) + "/manifest-digest")
                                   ? harness::ReadFile(imageDir(s.name) + "/manifest-digest")
                                   : "";
    EXPECT_EQ(digest, s.digest.empty() ? "" : s.digest + "\n");

    struct Run {
      std::vector<std::string> flags;
      std::string out;
    } runs[] = {
        {{}, "mytool --from-entrypoint default\nLANG=en_US.UTF-8 PWD=/app/src\n"},
        {{"mytool", "x"}, "mytool x\nLANG=en_US.UTF-8 PWD=/app/src\n"},
        {{"-e", "LANG=C", "-w", "/tmp", "mytool"}, "mytool \nLANG=C PWD=/tmp\n"},
        {{"-e", "PATH=/bin", "sh", "-c", "echo $PATH; exec env"}, ""},
        {{"sh", "-c", "echo $PATH"}, toolPath + "\n"},
    };
    for (const Run& r : runs) {
      // The flags, then the image, then what is left: the command.
      std::vector<std::string> args{"run", "--rm"};
      size_t i = 0;
      for (; i < r.flags.size() && r.flags[i][0] == '-'; i += 2) args.insert(args.end(), {r.flags[i], r.flags[i + 1]});
      args.push_back(s.name);
      args.insert(args.end(), r.flags.begin() + static_cast<std::ptrdiff_t>(i), r.flags.end());
      Outcome o = kestrune(args);
      EXPECT_EQ(o.status, 0) << o.err;
      if (r.out.empty()) {
        // -e wins over the image, which wins over the fixed PATH.
        EXPECT_EQ(o.out.substr(0, 5), "/bin\n");
        EXPECT_NE(o.out.find("\nLANG=en_US.UTF-8\n"), std::string::npos) << o.out;
        EXPECT_EQ(o.out.find("LANG=C.UTF-8"), std::string::npos) << o.out;
      } else {
        EXPECT_EQ(o.out, r.out) << ::testing::PrintToString(args);
      }
    }
    Outcome shown = kestrune({"inspect", s.name});
    EXPECT_EQ(shown.status, 0) << shown.err;
    const std::string source = s.input.find(':') == std::string::npos ? (dir_ / "work") + "/" + s.input : s.input;
    EXPECT_EQ(withoutTime(shown.out), inspected(s.name, source, digest.empty() ? "" : digest.substr(0, 71)));
  }

  // A plain root filesystem image: the fixed PATH, "/", and no default command.
  Outcome plain = kestrune({"run", "--rm", "plain", "sh", "-c", "echo $PATH; pwd"});
  EXPECT_EQ(plain.out, fixedPath + "\n/\n") << plain.err;
  plain = kestrune({"run", "--rm", "plain"});
  EXPECT_EQ(plain.status, 125);
  EXPECT_EQ(plain.err, "kestrune: no command specified (kestrune images carry no default command yet)\n");
  plain = kestrune({"run", "--rm", "nosuch"});
  EXPECT_EQ(plain.err, "kestrune: no command specified (kestrune images carry no default command yet)\n");

  // Several names: the ones found in one array, one error line for each other.
  Outcome several = kestrune({"inspect", "plain", "nosuch", "Bad", "saved"});
  EXPECT_EQ(several.status, 125);
  EXPECT_EQ(several.err,
            "kestrune: no such image: nosuch (load it with: kestrune load -i ARCHIVE --name nosuch)\n"
            "kestrune: invalid image name: \"Bad\"\n");
  const std::string plainShown = "[\n  {\n    \"name\": \"plain\",\n";
  EXPECT_EQ(several.out.rfind(plainShown, 0), 0) << several.out;
  EXPECT_NE(several.out.find("\"name\": \"saved\""), std::string::npos);
  Outcome none = kestrune({"inspect"});
  EXPECT_EQ(none.err, "kestrune: inspect needs at least one image name\n");
  EXPECT_EQ(none.status, 125);
}

// The most a configuration may hold still runs, with room for over a
// thousand -e flags of the user's: a thousand Env entries and words that
// take nearly the megabyte allowed.
TEST_F(ConfiguredImage, TheLargestConfigurationRunsWithTheUsersFlags) {
  std::string env, cmd;
  for (int i = 0; i < 1000; ++i) {
    env += i ? ",\"K" : "\"K";
    env += std::to_string(i) + "=" + std::string(1000, 'v') + "\"";
  }
  for (int i = 0; i < 997; ++i) cmd += ",\"" + std::string(40, 'w') + "\"";
  image_.config = "{\"Env\":[" + env + "],\"Entrypoint\":[\"sh\",\"-c\",\"echo $# ${#K999} $U1299\"" + cmd + "]}";
  images::WriteOciLayout(dir_ / "layout", image_);
  ASSERT_TRUE(harness::PackTar(dir_ / "layout", dir_ / "layout.tar"));
  Outcome loaded = kestrune({"load", "-i", dir_ / "layout.tar", "--name", "largest"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  std::vector<std::string> args = {"run", "--rm"};
  for (int i = 0; i < 1300; ++i) {
    const std::string n = std::to_string(i);
    args.insert(args.end(), {"-e", std::string("U").append(n).append("=u").append(n)});
  }
  args.push_back("largest");
  Outcome o = kestrune(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "996 1000 u1299\n");
}

// A writable root keeps the image's configuration: its Env, its WorkingDir
// (where the command may now write), its Entrypoint; the store is unchanged.
TEST_F(ConfiguredImage, OnAWritableRoot) {
  if (!harness::BwrapHasOverlay()) GTEST_SKIP() << "this bwrap has no overlay";
  images::WriteOciLayout(dir_ / "layout", image_);
  ASSERT_TRUE(harness::PackTar(dir_ / "layout", dir_ / "layout.tar"));
  Outcome loaded = kestrune({"load", "-i", dir_ / "layout.tar", "--name", "tool"});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  auto listing = [&] { return harness::Tree(home(), {.inode = true}); };
  const std::string before = listing();
  Outcome o = kestrune({"run", "--rm", "--writable-tmpfs", "tool", "sh", "-c",
                        "echo made > here && cat here && pwd && echo $LANG && mytool y"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "made\n/app/src\nen_US.UTF-8\nmytool y\nLANG=en_US.UTF-8 PWD=/app/src\n");
  o = kestrune({"run", "--rm", "--writable-tmpfs", "tool"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "mytool --from-entrypoint default\nLANG=en_US.UTF-8 PWD=/app/src\n");
  EXPECT_EQ(listing(), before);
}

// The configuration is the image maker's text: what the sandbox could not
// take as it stands fails the load, quoted, and leaves nothing; a WorkingDir
// through the image's links is made inside the image all the same.
TEST_F(ConfiguredImage, HostileConfigurations) {
  const std::string outside = dir_ / "outside";
  auto words = [](int n, const std::string& word) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += (i ? ",\"" : "\"") + word + "\"";
    return list + "]";
  };
  struct Case {
    std::string config;
    std::string error;  // the end of the one error line; empty: it loads
  } cases[] = {
      {R"({"Env":["NOEQUALS"]})", "image config: Env entry \"NOEQUALS\" is not KEY=VALUE"},
      {R"({"Env":["=x"]})", "image config: Env entry \"=x\" is not KEY=VALUE"},
      {R"({"Env":"A=1"})", "image config: Env is not a list of strings"},
      {R"({"WorkingDir":"rel/dir"})", "image config: WorkingDir \"rel/dir\" is not an absolute path"},
      {R"({"Cmd":["a\u0000b"]})", "image config: Cmd word \"a\\x00b\" holds a NUL"},
      {R"({"Entrypoint":[1]})", "image config: Entrypoint is not a list of strings"},
      {R"({"Labels":{"a\u001b]0;x":1}})", "image config: label \"a\\x1b]0;x\" is not a string"},
      // Not JSON: the reason, and where.
      {"{\"Env\":[\"A=\xff\"]}", "image config: not valid JSON at byte 58: invalid string: ill-formed UTF-8 byte"},
      {R"({"Env":["A=\ud800"]})",
       "image config: not valid JSON at byte 64: invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF"},
      // More than any run could hand bwrap.
      {R"({"Env":)" + words(200000, "K=v") + "}", "image config: 200000 Env entries; a sandbox takes at most 1000"},
      {R"({"Entrypoint":)" + words(100000, "w") + "}",
       "image config: Entrypoint and Cmd hold 100000 words; a sandbox takes at most 1000"},
      {R"({"WorkingDir":"/up/made"})", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    images::Image image = image_;
    image.layers.push_back(images::OciLayer({images::Symlink("up", "../../../../../" + outside)}));
    image.config = c.config;
    const std::string layout = dir_ / ("layout" + std::to_string(++n)), archive = layout + ".tar";
    images::WriteOciLayout(layout, image);
    ASSERT_TRUE(harness::PackTar(layout, archive));
    Outcome o = kestrune({"load", "-i", archive, "--name", "x"});
    if (c.error.empty()) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(isDir(imageDir("x") + "/rootfs" + outside + "/made"));
      continue;
    }
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.err, "kestrune: unpacking " + archive + " failed: " + c.error + "\n");
    EXPECT_FALSE(harness::Exists(imageDir("x")));
  }
  EXPECT_FALSE(harness::Exists(outside));
}

}  // namespace
