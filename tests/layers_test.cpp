// kestrune load of layered images from files: OCI image layouts and Docker
// archives, packed by tar as users get them, built into root filesystems
// with the real tar and kestrune's own layer reader. Hostile layers and
// layouts must change nothing outside the staging directory, and every
// failed load leaves no image, no staging directory and no lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>

#include "harness.h"
#include "images.h"
#include "sys/fs.h"

namespace {

using harness::Outcome;
using harness::Q;
using harness::TempDir;
using images::Compress;
using images::Dir;
using images::File;
using images::HardLink;
using images::Symlink;

// sed -i 's|PATTERN|REPLACEMENT|g' FILE, in ECMAScript's syntax.
void rewrite(const std::string& file, const std::string& pattern, const std::string& replacement) {
  harness::WriteFile(file, std::regex_replace(harness::ReadFile(file), std::regex(pattern), replacement));
}

class LayeredLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::MakeDirs(cwd()));
    // The modes of a load follow the umask, as tar's do.
    ::umask(022);
  }

  std::string home() const { return dir_ / "store"; }
  std::string cwd() const { return dir_ / "work"; }
  std::string rootfs(const std::string& name) const { return home() + "/images/" + name + "/rootfs"; }

  Outcome load(const std::vector<std::string>& args, const std::optional<std::string>& path = {}) const {
    harness::Invocation inv;
    inv.args = {"load"};
    inv.args.insert(inv.args.end(), args.begin(), args.end());
    inv.env.vars["KESTRUNE_HOME"] = home();
    inv.env.vars["HOME"] = dir_.path();
    inv.env.path = path;
    inv.cwd = cwd();
    return harness::Exec(inv);
  }

  // A new directory `name` below the test's directory.
  std::string fresh(const std::string& name) const {
    std::string d = dir_ / name;
    EXPECT_TRUE(harness::RemoveTree(d));
    EXPECT_TRUE(harness::MakeDirs(d));
    return d;
  }

  // `dir` packed by tar into the file `name` in the working directory, as a
  // user gets an image from docker save or a registry export; `compress` is
  // tar's option of a compressor.
  std::string pack(const std::string& dir, const std::string& name, const std::string& compress = "") const {
    std::string file = cwd() + "/" + name;
    EXPECT_TRUE(
        harness::PackTar(dir, file, {"."}, compress.empty() ? std::vector<std::string>{} : std::vector{compress}));
    return file;
  }

  // A failed load: one error line, status 125, and nothing of the image left.
  void expectRefused(const Outcome& o, const std::string& name, const std::string& message) const {
    EXPECT_EQ(o.status, 125) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << o.err;
    auto entries = sys::ReadDir(home() + "/images");
    ASSERT_TRUE(entries.has_value());
    for (const auto& e : *entries) EXPECT_EQ(e.name.find(name), std::string::npos) << e.name;
  }

  TempDir dir_;
};

TEST_F(LayeredLoadTest, OciLayoutsAndDockerArchivesBuildTheLayeredTree) {
  const images::Image image = images::LayeredImage();
  const std::string oci = fresh("oci");
  images::WriteOciLayout(oci, image);
  const std::string docker = fresh("docker");
  images::WriteDockerArchive(docker, image);
  // Older docker save names each layer ID/layer.tar, a link to the tar
  // beside it when layers are shared.
  const std::string legacy = fresh("legacy");
  images::WriteDockerArchive(legacy, image);
  for (const std::string& tar : harness::Entries(legacy)) {
    if (!tar.ends_with(".tar")) continue;
    const std::string id = tar.substr(0, tar.size() - 4);
    ASSERT_TRUE(harness::MakeDir(legacy + "/" + id));
    ASSERT_TRUE(harness::Symlink("../" + tar, legacy + "/" + id + "/layer.tar"));
  }
  rewrite(legacy + "/manifest.json", "\"([0-9a-f]*)\\.tar\"", "\"$1/layer.tar\"");
  ASSERT_NE(harness::ReadFile(legacy + "/manifest.json").find("/layer.tar"), std::string::npos);
  struct Case {
    std::string file;
    std::string name;
  } cases[] = {
      {pack(oci, "layered-oci.tar"), "layered-oci"},
      {pack(oci, "layered-oci.tar.zst", "--zstd"), "layered-oci"},
      {pack(docker, "layered-docker.tar.gz", "--gzip"), "layered-docker"},
      {pack(legacy, "layered-legacy.tar"), "layered-legacy"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sys::RemoveAll(home()).has_value());
    Outcome o = load({"-i", c.file});
    ASSERT_EQ(o.status, 0) << c.file << ": " << o.err;
    EXPECT_EQ(o.out, "Loaded image: " + c.name + "\n");
    EXPECT_EQ(images::Listing(rootfs(c.name)), images::LayeredListing) << c.file;
    // Only the root filesystem, the record, the layers it was built from and
    // the configuration are published, with the manifest's digest for an OCI
    // layout.
    auto published = sys::ReadDir(home() + "/images/" + c.name);
    ASSERT_TRUE(published.has_value());
    std::vector<std::string> names;
    for (const auto& e : *published) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    const bool oci = c.file.find("-oci") != std::string::npos;
    std::vector<std::string> want{"config.json", "image.json", "layers", "rootfs"};
    if (oci) want.insert(want.begin() + 3, "manifest-digest");
    EXPECT_EQ(names, want) << c.file;
    EXPECT_NE(harness::ReadFile(home() + "/images/" + c.name + "/image.json").find("\"source\": \"" + c.file + "\""),
              std::string::npos);
    // Everything belongs to the caller, whoever owned it in the layers.
    EXPECT_EQ(harness::Find(rootfs(c.name), [](const harness::Node& n) { return n.st.st_uid != ::geteuid(); }),
              std::vector<std::string>{});
  }
}

// A directory outside the image that hostile entries aim at; unchanged
// after every one of them.
class HostileLoadTest : public LayeredLoadTest {
 protected:
  void SetUp() override {
    LayeredLoadTest::SetUp();
    ASSERT_TRUE(harness::MakeDirs(host()));
    harness::WriteFile(host() + "/victim", "keep\n");
    before_ = images::Listing(host());
  }
  void TearDown() override { EXPECT_EQ(images::Listing(host()), before_); }
  std::string host() const { return dir_ / "host"; }

  // An OCI archive of one image with one layer of these entries.
  std::string archiveOf(const std::vector<images::Entry>& entries, const std::string& name) const {
    std::string layout = fresh("layout-" + name);
    images::WriteOciLayout(layout, images::Image{{images::OciLayer(entries)}, ""});
    return pack(layout, name + ".tar");
  }

  std::string before_;
};

TEST_F(HostileLoadTest, EntriesThatClimbOutAreRefused) {
  struct Case {
    std::string name;
    std::vector<images::Entry> entries;
    std::string message;
  } cases[] = {
      {"dotdot", {File("../escape", "x")}, "entry \"../escape\" climbs out of the root filesystem"},
      {"inner", {Dir("a"), File("a/../../escape", "x")}, "entry \"a/../../escape\" climbs out of the root filesystem"},
      {"link",
       {HardLink("hl", "../../host/victim")},
       "hard link \"hl\" leads to \"../../host/victim\", outside the root filesystem"},
      // An absolute hard link names the image's own file, which is not there.
      {"abslink", {HardLink("hl", host() + "/victim")}, "which the image does not hold"},
      {"loop", {Symlink("loop", "loop"), File("loop/x", "x")}, "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    Outcome o = load({"-i", archiveOf(c.entries, c.name)});
    expectRefused(o, c.name, c.message);
    EXPECT_EQ(o.err.rfind("kestrune: unpacking " + cwd() + "/" + c.name + ".tar failed: layer sha256:", 0), 0) << o.err;
  }
}

TEST_F(HostileLoadTest, LinksOnTheWayAreResolvedInsideTheImage) {
  // Relative and absolute links toward the host directory, absolute names,
  // a link replaced by a file, whiteouts and an opaque marker behind a link,
  // and a hard link to a link that points out: all of it lands inside.
  const std::string up = "../../../../../../../../../../../..";
  Outcome o = load({"-i",
                    archiveOf(
                        {
                            Symlink("rel", up + host()),
                            File("rel/pwned", "rel"),
                            Symlink("abs", host()),
                            File("abs/pwned2", "abs"),
                            File(host() + "/pwned3", "absolute name"),
                            Symlink("sym", host() + "/victim"),
                            File("sym", "replaced"),
                            File("abs/.wh.victim", ""),
                            File("rel/.wh..wh..opq", ""),
                            Symlink("out", host() + "/victim"),
                            HardLink("hl", "out"),
                        },
                        "inside"),
                    "--name", "inside"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string inside = rootfs("inside") + host();
  EXPECT_EQ(harness::ReadFile(inside + "/pwned"), "rel");
  EXPECT_EQ(harness::ReadFile(inside + "/pwned2"), "abs");
  EXPECT_EQ(harness::ReadFile(inside + "/pwned3"), "absolute name");
  EXPECT_EQ(harness::ReadFile(rootfs("inside") + "/sym"), "replaced");
  struct stat out, hl;
  ASSERT_EQ(lstat((rootfs("inside") + "/out").c_str(), &out), 0);
  ASSERT_EQ(lstat((rootfs("inside") + "/hl").c_str(), &hl), 0);
  EXPECT_TRUE(S_ISLNK(hl.st_mode));
  EXPECT_EQ(out.st_ino, hl.st_ino);
}

// Every layout is refused in every form: packed as an archive file, as the
// file of its transport's reference, and for an OCI layout read in place as
// an oci: directory. Each fails at once: a blob that is a device (or a link
// to one) is never opened.
TEST_F(HostileLoadTest, LayoutsThatPointOutAreRefused) {
  const images::Image image{{images::OciLayer({File("f", "keep\n")})}, ""};
  const std::string blob = images::Sha256(image.layers[0].data).substr(7);
  // The blob as a link (to `prefix` + the host file) to a host file of the
  // very same content, which would pass its digest.
  auto linkedBlob = [&](const std::string& prefix) {
    return [&, prefix](const std::string& dir) {
      images::WriteOciLayout(dir, image);
      harness::WriteFile(host() + "/victim", image.layers[0].data);
      EXPECT_TRUE(harness::Remove(dir + "/blobs/sha256/" + blob));
      EXPECT_TRUE(harness::Symlink(prefix + host() + "/victim", dir + "/blobs/sha256/" + blob));
    };
  };
  auto blobLinkedTo = [&](const std::string& target) {
    return [&, target](const std::string& dir) {
      images::WriteOciLayout(dir, image);
      EXPECT_TRUE(harness::Remove(dir + "/blobs/sha256/" + blob));
      EXPECT_TRUE(harness::Symlink(target, dir + "/blobs/sha256/" + blob));
    };
  };
  // A file or directory of the layout moved out, a link to it left behind.
  auto movedOut = [&](const std::string& what) {
    return [&, what](const std::string& dir) {
      images::WriteOciLayout(dir, image);
      const std::string away = fresh("away-" + what);
      EXPECT_TRUE(harness::Rename(dir + "/" + what, away + "/" + what));
      EXPECT_TRUE(harness::Symlink(away + "/" + what, dir + "/" + what));
    };
  };
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> spoil;
    std::string message;
  } cases[] = {
      {"blob-link", linkedBlob(""), "is not a file inside the image layout"},
      {"blob-relative-link", linkedBlob("../../../../../../../../../../"), "is not a file inside the image layout"},
      {"blob-zero", blobLinkedTo("/dev/zero"), "is not a file inside the image layout"},
      {"blob-null", blobLinkedTo("/dev/null"), "is not a file inside the image layout"},
      {"index-link", movedOut("index.json"), "index.json is not a file inside the image layout"},
      {"blobs-link", movedOut("blobs"), "is not a file inside the image layout"},
      // Opening it would wait for a writer for ever.
      {"blob-fifo",
       [&](const std::string& dir) {
         images::WriteOciLayout(dir, image);
         EXPECT_TRUE(harness::Remove(dir + "/blobs/sha256/" + blob));
         EXPECT_TRUE(harness::MakeNode(dir + "/blobs/sha256/" + blob, S_IFIFO | 0644));
       },
       "is not a file inside the image layout"},
      {"docker-dotdot",
       [&](const std::string& dir) {
         images::WriteDockerArchive(dir, image);
         rewrite(dir + "/manifest.json", "\"Layers\":\\[\"[0-9a-f]*.tar\"", "\"Layers\":[\"../../host/victim\"");
       },
       "../../host/victim is not a file inside the image layout"},
      {"bad-digest",
       [&](const std::string& dir) {
         images::WriteOciLayout(dir, image);
         rewrite(dir + "/index.json", "\"digest\":\"sha256:[0-9a-f]*\"", "\"digest\":\"sha256:../../../host/victim\"");
       },
       "index.json: unsupported digest \"sha256:../../../host/victim\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = fresh("layout-" + c.name);
    c.spoil(dir);
    const bool docker = c.name.starts_with("docker");
    const std::string file = pack(dir, c.name + ".tar");
    std::vector<std::string> inputs = {file, (docker ? "docker-archive:" : "oci-archive:") + file};
    if (!docker) inputs.push_back("oci:" + dir);
    for (const std::string& input : inputs) {
      Outcome o = load({"-i", input, "--name", c.name});
      expectRefused(o, c.name, c.message);
      EXPECT_EQ(o.err.rfind("kestrune: unpacking " + input + " failed: ", 0), 0) << o.err;
    }
    harness::WriteFile(host() + "/victim", "keep\n");
  }
  // A device node itself in a layout read in place (tar would not pack
  // one into a layout that an ordinary user unpacks).
  if (!root) return;
  std::string dir = fresh("layout-device");
  images::WriteOciLayout(dir, image);
  ASSERT_TRUE(harness::Remove(dir + "/blobs/sha256/" + blob));
  ASSERT_TRUE(harness::MakeNode(dir + "/blobs/sha256/" + blob, S_IFCHR | 0644, makedev(1, 5)));
  expectRefused(load({"-i", "oci:" + dir, "--name", "device"}), "device", "is not a file inside the image layout");
}

// The archive of a report: a link to a directory of the user's, and entries
// below the link, among them what only root could make. However it is
// loaded, nothing lands outside the store: not in the directory linked, not
// in the home directory, and no set-user-ID file or device node anywhere.
TEST_F(HostileLoadTest, ArchiveWithEntriesBelowALinkWritesNothingOutside) {
  harness::WriteFile(dir_ / ".bashrc", "original\n");
  const std::vector<images::Entry> entries = {
      Symlink("lnk", host()),           File("lnk/.bashrc", "echo owned\n"), File("lnk/suid", "#!/bin/sh\n", 04755),
      images::Device("lnk/disk", true), Symlink("home", dir_.path()),        File("home/.bashrc", "echo owned\n"),
  };
  const std::string evil = cwd() + "/evil.tar";
  harness::WriteFile(evil, images::Tar(entries));
  // The same as a layout directory: the links, and a layout that reaches
  // through them.
  const std::string dir = fresh("evil-dir");
  images::WriteOciLayout(dir, {{images::OciLayer({File("f", "x")})}, ""});
  ASSERT_TRUE(harness::Symlink(host(), dir + "/lnk"));
  ASSERT_TRUE(harness::Symlink(dir_.path(), dir + "/home"));
  ASSERT_TRUE(harness::Rename(dir + "/index.json", dir + "/lnk/index.json"));
  ASSERT_TRUE(harness::Symlink("lnk/index.json", dir + "/index.json"));
  for (const std::string& input : {"oci-archive:" + evil, "docker-archive:" + evil, "oci:" + dir, evil}) {
    SCOPED_TRACE(input);
    Outcome o = load({"-i", input, "--name", "evil"});
    // tar says why of every entry it refused, one line each.
    EXPECT_EQ(o.err.rfind("kestrune: unpacking " + input + " failed: ", 0), 0) << o.err;
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(harness::Entries(home() + "/images"), std::vector<std::string>{});
    EXPECT_EQ(harness::ReadFile(dir_ / ".bashrc"), "original\n");
    EXPECT_EQ(harness::Find(dir_.path(),
                            [](const harness::Node& n) {
                              return (n.st.st_mode & S_ISUID) || S_ISBLK(n.st.st_mode) || n.name() == "suid" ||
                                     n.name() == "disk";
                            }),
              std::vector<std::string>{});
  }
  ASSERT_TRUE(harness::Remove(dir + "/index.json"));
  ASSERT_TRUE(harness::Rename(host() + "/index.json", dir + "/index.json"));
}

// The modes tar gives a plain archive's files: under the umask, without
// set-user-ID, set-group-ID and sticky bits, so that nobody else may write
// into the store or run a program of it with another's rights.
TEST_F(LayeredLoadTest, ModesAreTheOnesTarGives) {
  const std::string layout = fresh("layout");
  images::WriteOciLayout(layout, images::Image{{images::OciLayer({
                                                   File("open", "x", 0666),
                                                   File("setid", "x", 06777),
                                                   File("private", "x", 0600),
                                                   Dir("shared", 01777),
                                               })},
                                               ""});
  const std::string archive = pack(layout, "modes.tar");
  ::umask(027);
  Outcome o = load({"-i", archive});
  ::umask(022);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(images::Listing(rootfs("modes")),
            "open file 0640 x\nprivate file 0600 x\nsetid file 0750 x\nshared dir 0750\n");
}

TEST_F(LayeredLoadTest, CorruptBlobIsNamedAndNothingIsPublished) {
  const images::Image image{{images::OciLayer({File("a", "a")}), images::OciLayer({File("b", "b")}, Compress::Gzip)},
                            ""};
  const std::string layout = fresh("layout");
  images::WriteOciLayout(layout, image);
  const std::string digest = images::Sha256(image.layers[1].data);
  // One byte of the compressed stream's trailer: the layer still unpacks.
  const std::string blob = layout + "/blobs/sha256/" + digest.substr(7);
  std::string data = harness::ReadFile(blob);
  data[data.size() - 5] ^= 1;
  harness::WriteFile(blob, data);
  Outcome o = load({"-i", pack(layout, "corrupt.tar")});
  expectRefused(o, "corrupt",
                "blob " + digest + " does not match its digest (its content is " + images::Sha256(data) + ")");
  EXPECT_EQ(o.err, "kestrune: unpacking " + cwd() + "/corrupt.tar failed: blob " + digest +
                       " does not match its digest (its content is " + images::Sha256(data) + ")\n");
}

// Compressed layers pass through the host's decompressors: for gzip the
// first of igzip, pigz and gzip on PATH. What they say reaches the error line
// only when the blob is what its digest says, and the line stays one; a
// decompressor still running when the layer's tar has ended is stopped; none
// outlives kestrune.
TEST_F(LayeredLoadTest, LayersPassThroughTheHostsDecompressors) {
  const std::string gzipType = "application/vnd.oci.image.layer.v1.tar+gzip";
  const std::string zstdType = "application/vnd.oci.image.layer.v1.tar+zstd";
  // A tar followed, inside its gzip stream, by more than the pipes hold.
  const std::string raw = fresh("raw");
  harness::WriteFile(raw + "/layer.tar", images::Tar({File("f", "kept")}) + std::string(size_t{4} << 20, 'x'));
  ASSERT_TRUE(harness::Succeeds("gzip", {"-n", raw + "/layer.tar"}));
  const std::string trailing = harness::ReadFile(raw + "/layer.tar.gz");
  // PATHs with tar and only the programs named.
  auto pathWith = [&](const std::string& name, std::vector<std::string> programs) {
    const std::string bin = fresh(name);
    programs.push_back("tar");
    for (const std::string& p : programs) EXPECT_TRUE(harness::Symlink(harness::Found(p), bin + "/" + p));
    return bin;
  };
  const std::string noZstd = pathWith("no-zstd", {});
  const std::string onlyGzip = pathWith("only-gzip", {"gzip"});
  const std::string onlyIgzip = pathWith("only-igzip", {"igzip"});
  struct Case {
    std::string name;
    images::Layer layer;
    std::string message;  // empty: loads
    std::optional<std::string> path = {};
  } cases[] = {
      {"not-gzip", {"plain text", gzipType}, "gzip: stdin: not in gzip format", onlyGzip},
      {"not-igzip", {"plain text", gzipType}, "igzip: Error invalid gzip header found for file (null)", onlyIgzip},
      {"not-zstd", {"plain text", zstdType}, "zstd: /*stdin*\\: unsupported format"},
      {"trailing", {trailing, gzipType}, "", onlyGzip},
      {"trailing-igzip", {trailing, gzipType}, "", onlyIgzip},
      {"no-zstd", images::OciLayer({File("f", "x")}, Compress::Zstd),
       "exec: \"zstd\": executable file not found in $PATH", noZstd},
      {"no-gzip", images::OciLayer({File("f", "x")}, Compress::Gzip),
       "exec: \"gzip\": executable file not found in $PATH", noZstd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string layout = fresh("layout-" + c.name);
    images::WriteOciLayout(layout, images::Image{{c.layer}, ""});
    Outcome o = load({"-i", pack(layout, c.name + ".tar")}, c.path);
    if (c.message.empty()) {
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(images::Listing(rootfs(c.name)), "f file 0644 kept\n");
      continue;
    }
    expectRefused(o, c.name, c.message);
    EXPECT_EQ(o.err, "kestrune: unpacking " + cwd() + "/" + c.name + ".tar failed: layer " +
                         images::Sha256(c.layer.data) + ": " + c.message + "\n");
  }

  // Stand-ins first on PATH that kill the kestrune that started them and
  // wait: the one chosen must not live on. igzip is chosen over gzip.
  const std::string bin = fresh("bin"), pidFile = dir_ / "gzip.pid", ran = dir_ / "gzip.ran";
  const std::string killer =
      "#!/bin/sh\necho $0 > " + Q(ran) + "\necho $$ > " + Q(pidFile) + "\nkill -9 $PPID\nexec sleep 1000\n";
  harness::WriteFile(bin + "/igzip", killer, 0755);
  harness::WriteFile(bin + "/gzip", killer, 0755);
  const std::string layout = fresh("layout-killed");
  images::WriteOciLayout(layout, images::Image{{images::OciLayer({File("f", "x")}, Compress::Gzip)}, ""});
  Outcome killed = load({"-i", pack(layout, "killed.tar")}, harness::PathWith(bin));
  EXPECT_EQ(killed.status, 128 + 9);
  EXPECT_EQ(harness::ReadFile(ran), bin + "/igzip\n");
  EXPECT_TRUE(harness::EndsSoon(pidFile)) << "the decompressor outlived kestrune";
}

// A layer as deep as tar makes them without trouble, 1,100 directories,
// over a lower layer with a file at the top and at the bottom, loads under
// the usual limit of 1,024 descriptors: with an opaque marker at the top as
// the layer's last entry (which walks the whole chain), at the bottom, or
// none. The layers are GNU tar's own.
TEST_F(LayeredLoadTest, DeepLayersLoadWithinTheDescriptorLimit) {
  std::string chain = "d";
  for (int i = 1; i < 1100; ++i) chain += "/d";
  const std::string lower = fresh("lower"), upper = fresh("upper");
  ASSERT_TRUE(harness::MakeDirs(lower + "/" + chain));
  harness::WriteFile(lower + "/gone", "old\n");
  harness::WriteFile(lower + "/" + chain + "/gone", "old\n");
  ASSERT_TRUE(harness::MakeDirs(upper + "/" + chain));
  harness::WriteFile(upper + "/" + chain + "/f", "new\n");
  ASSERT_TRUE(harness::PackTar(lower, dir_ / "lower.tar", {"d", "gone"}));
  struct Case {
    std::string name;
    std::string marker;  // the opaque marker's directory, appended to the layer; empty: none
    int gone;            // files of the lower layer left
  } cases[] = {{"none", "", 2}, {"top", ".", 0}, {"bottom", chain, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tar = dir_ / ("upper-" + c.name + ".tar");
    ASSERT_TRUE(harness::PackTar(upper, tar, {"d"}));
    if (!c.marker.empty()) {
      const std::string wh = fresh("wh-" + c.name);
      ASSERT_TRUE(harness::MakeDirs(wh + "/" + c.marker));
      harness::WriteFile(wh + "/" + c.marker + "/.wh..wh..opq", "");
      ASSERT_TRUE(harness::Succeeds("tar", {"-rf", tar, c.marker + "/.wh..wh..opq"}, wh));
    }
    const std::string layout = fresh("layout-deep-" + c.name);
    images::WriteOciLayout(
        layout, images::Image{{{harness::ReadFile(dir_ / "lower.tar"), "application/vnd.oci.image.layer.v1.tar"},
                               {harness::ReadFile(tar), "application/vnd.oci.image.layer.v1.tar"}},
                              ""});
    const std::string archive = pack(layout, "deep-" + c.name + ".tar");
    harness::Invocation inv;
    inv.args = {"--nofile=1024", "--", harness::Binary(), "load", "-i", archive};
    inv.env.vars["KESTRUNE_HOME"] = home();
    inv.env.vars["HOME"] = dir_.path();
    inv.cwd = cwd();
    Outcome o = harness::Exec(inv, harness::Found("prlimit"));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string root = rootfs("deep-" + c.name);
    EXPECT_EQ(harness::ReadFile(root + "/" + chain + "/f"), "new\n");
    EXPECT_EQ(harness::Find(root, [](const harness::Node& n) { return n.name() == "gone"; }).size(), size_t(c.gone));
    EXPECT_EQ(harness::Find(root, &harness::Node::dir).size(), 1101u);
  }
}

TEST_F(LayeredLoadTest, IndexesAreReadForThisHostsPlatform) {
  const images::Image mine{{images::OciLayer({File("which", "this host")})}, ""};
  const images::Image other{{images::OciLayer({File("which", "other")})}, "s390x"};
  struct Case {
    std::string name;
    std::function<void(const std::string& dir)> write;
    std::string message;  // empty: loads `mine`
  } cases[] = {
      {"multi",
       [&](const std::string& dir) {
         std::string index = images::AddIndex(dir, {images::AddImage(dir, other), images::AddImage(dir, mine)});
         images::WriteIndexJSON(dir, {{"latest", index}});
       },
       ""},
      {"foreign",
       [&](const std::string& dir) {
         images::WriteIndexJSON(dir, {{"latest", images::AddIndex(dir, {images::AddImage(dir, other)})}});
       },
       "no image for linux/"},
      {"two-tags",
       [&](const std::string& dir) {
         images::WriteIndexJSON(dir, {{"one", images::AddImage(dir, mine)},
                                      {"two", images::AddImage(dir, {{images::OciLayer({File("x", "y")})}, ""})}});
       },
       "index.json: 2 images (\"one\", \"two\"); load one by reference, as oci-archive:FILE:REF"},
  };
  for (const Case& c : cases) {
    std::string dir = fresh("layout-" + c.name);
    c.write(dir);
    Outcome o = load({"-i", pack(dir, c.name + ".tar")});
    if (!c.message.empty()) {
      expectRefused(o, c.name, c.message);
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(images::Listing(rootfs(c.name)), "which file 0644 this host\n");
  }
}

TEST_F(LayeredLoadTest, OnlyALayoutIsALayoutAndOnlyATransportAReference) {
  // A root filesystem with a manifest.json of its own stays what it is.
  const std::string flat = fresh("flat");
  harness::WriteFile(flat + "/manifest.json", "{\"name\": \"a web app\"}");
  harness::WriteFile(flat + "/index.html", "hello");
  Outcome o = load({"-i", pack(flat, "webapp.tar")});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(images::Listing(rootfs("webapp")),
            "index.html file 0644 hello\nmanifest.json file 0644 {\"name\": \"a web app\"}\n");
  // A file whose name begins like a reference is loaded by its path; the
  // bare name is the reference, whose file is the part after the transport.
  pack(flat, "oci-archive:web.tar");
  o = load({"-i", "./oci-archive:web.tar", "--name", "web"});
  EXPECT_EQ(o.out, "Loaded image: web\n") << o.err;
  o = load({"-i", "oci-archive:web.tar"});
  EXPECT_EQ(o.err, "kestrune: archive: stat " + cwd() + "/web.tar: no such file or directory\n");
  o = load({"-i", "docker://"});
  EXPECT_EQ(o.err, "kestrune: invalid image reference \"docker://\": nothing after docker://\n");
}

// oci:, oci-archive: and docker-archive: are read by kestrune itself, as an
// archive file is (a skopeo first on PATH that would leave a mark is never
// started), and their REF picks the image: a ref name or a tag (named as
// Docker names images) or @N; the sole image when there is no REF. A store
// whose path holds a colon serves every transport.
TEST_F(LayeredLoadTest, LocalReferencesAreReadByKestruneAloneAndRefPicksTheImage) {
  const images::Image layered = images::LayeredImage();
  const images::Image tiny{{images::OciLayer({File("tiny", "tiny")})}, ""};
  const std::string tinyListing = "tiny file 0644 tiny\n";
  const std::string oci = fresh("multi");
  images::WriteIndexJSON(oci, {{"latest", images::AddImage(oci, layered)}, {"other", images::AddImage(oci, tiny)}});
  const std::string multi = pack(oci, "multi.tar"), ociBefore = images::Listing(oci);
  const std::string single = fresh("single");
  images::WriteOciLayout(single, tiny);
  const std::string sole = pack(single, "sole.tar");
  const std::string saved = fresh("saved");
  images::WriteDockerArchive(saved, {{"test/tiny:v1", tiny}, {"test/image:latest", layered}});
  const std::string docker = pack(saved, "saved.tar");
  const std::string bin = fresh("bin"), mark = dir_ / "skopeo-ran";
  harness::WriteFile(bin + "/skopeo", "#!/bin/sh\ntouch " + Q(mark) + "\nexit 1\n", 0755);
  const std::string path = harness::PathWith(bin);
  struct Case {
    std::string input;
    std::string listing;
  } cases[] = {
      {"oci:" + oci + ":latest", images::LayeredListing},
      {"oci:" + oci + ":other", tinyListing},
      {"oci:" + oci + ":@1", tinyListing},
      {"oci:" + single, tinyListing},
      {"oci-archive:multi.tar:latest", images::LayeredListing},
      {"oci-archive:" + sole, tinyListing},
      {"docker-archive:saved.tar:test/image", images::LayeredListing},
      {"docker-archive:saved.tar:docker.io/test/tiny:v1", tinyListing},
      {"docker-archive:saved.tar:@0", tinyListing},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sys::RemoveAll(home()).has_value());
    Outcome o = load({"-i", c.input, "--name", "x"}, path);
    ASSERT_EQ(o.status, 0) << c.input << ": " << o.err;
    EXPECT_EQ(o.out, "Loaded image: x\n");
    EXPECT_EQ(images::Listing(rootfs("x")), c.listing) << c.input;
    EXPECT_NE(harness::ReadFile(home() + "/images/x/image.json").find("\"source\": \"" + c.input + "\""),
              std::string::npos);
  }
  EXPECT_FALSE(harness::Exists(mark));
  EXPECT_EQ(images::Listing(oci), ociBefore) << "read in place, and left as it was";
  ASSERT_TRUE(sys::RemoveAll(home()).has_value());

  const std::string unpacking = "kestrune: unpacking ";
  struct Failure {
    std::string input;
    std::string err;
  } failures[] = {
      {"oci:" + oci, unpacking + "oci:" + oci +
                         " failed: index.json: 2 images (\"latest\", \"other\"); load one by reference, as "
                         "oci:DIR:REF\n"},
      {"oci-archive:multi.tar:nope",
       unpacking + "oci-archive:multi.tar:nope failed: index.json has no image \"nope\" (it names \"latest\", "
                   "\"other\")\n"},
      {"docker-archive:saved.tar", unpacking +
                                       "docker-archive:saved.tar failed: manifest.json: 2 images (\"test/tiny:v1\", "
                                       "\"test/image:latest\"); load one by reference, as docker-archive:FILE:REF\n"},
      {"docker-archive:saved.tar:@2",
       unpacking + "docker-archive:saved.tar:@2 failed: manifest.json has no image \"@2\" (it lists 2)\n"},
      {"oci-archive:saved.tar",
       unpacking + "oci-archive:saved.tar failed: not an OCI image layout (no file oci-layout at its top)\n"},
      {"docker-archive:" + sole, unpacking + "docker-archive:" + sole +
                                     " failed: not a Docker archive (no manifest.json at its top that lists "
                                     "images)\n"},
      {"oci:" + saved,
       unpacking + "oci:" + saved + " failed: not an OCI image layout (no file oci-layout at its top)\n"},
  };
  for (const Failure& f : failures) {
    Outcome o = load({"-i", f.input, "--name", "x"}, path);
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.status, 125);
  }
  EXPECT_FALSE(harness::Exists(mark));

  // skopeo would have cut its destination at the first colon of the store's path.
  harness::Invocation inv;
  inv.args = {"load", "-i", "oci-archive:multi.tar:latest"};
  inv.env.vars["KESTRUNE_HOME"] = dir_ / "st:ore";
  inv.cwd = cwd();
  Outcome colon = harness::Exec(inv);
  ASSERT_EQ(colon.status, 0) << colon.err;
  EXPECT_EQ(images::Listing(dir_ / "st:ore/images/multi/rootfs"), images::LayeredListing);
}

// Names an image maker chose that would forge a second error line, retitle
// the terminal and colour it, in an index and a Docker archive, and an index
// of 15,000 manifests: each load fails with one short line that holds no
// control byte.
TEST_F(LayeredLoadTest, NamesFromTheImageReachTheErrorLineQuotedAndCut) {
  const std::string hostile = "x\\u001b]0;owned\\u0007\\n\\u001b[31mkestrune: forged";
  const images::Image tiny{{images::OciLayer({File("tiny", "tiny")})}, ""};
  const images::Image other{{images::OciLayer({File("other", "other")})}, ""};
  const std::string oci = fresh("named");
  images::WriteIndexJSON(oci,
                         {{hostile + "1", images::AddImage(oci, tiny)}, {hostile + "2", images::AddImage(oci, other)}});
  const std::string saved = fresh("saved");
  images::WriteDockerArchive(saved, {{hostile + "1", tiny}, {hostile + "2", other}});
  const std::string many = fresh("many");
  std::string list;
  for (int i = 0; i < 15000; ++i) {
    char digest[65];
    snprintf(digest, sizeof digest, "%064x", i);
    list += std::string(i ? "," : "") +
            "{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":" + "\"sha256:" + digest +
            "\",\"size\":1,\"annotations\":{\"org.opencontainers.image.ref.name\":\"" + hostile + std::to_string(i) +
            "\"}}";
  }
  harness::WriteFile(many + "/index.json", "{\"schemaVersion\":2,\"manifests\":[" + list + "]}");
  harness::WriteFile(many + "/oci-layout", "{\"imageLayoutVersion\":\"1.0.0\"}");
  const std::string quoted = "\"x\\x1b]0;owned\\a\\n\\x1b[31mkestrune: forged1\"";
  struct Case {
    std::string input, holds;
  } cases[] = {
      {"oci:" + oci, quoted},
      {"oci:" + oci + ":nope", quoted},
      {"oci-archive:" + pack(oci, "named.tar"), quoted},
      {"docker-archive:" + pack(saved, "saved.tar"), quoted},
      {"docker-archive:saved.tar:nope", quoted},
      {"oci:" + many, " and 14995 more); load one by reference, as oci:DIR:REF"},
      {"oci:" + many + ":nope", " and 14995 more)"},
      {"oci:" + oci + ":\x1b]0;typed\x07", "has no image \"\\x1b]0;typed\\a\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Outcome o = load({"-i", c.input, "--name", "x"});
    EXPECT_EQ(o.status, 125);
    EXPECT_NE(o.err.find(c.holds), std::string::npos) << o.err;
    EXPECT_LT(o.err.size(), 1000u);
    ASSERT_FALSE(o.err.empty());
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_TRUE(std::none_of(o.err.begin(), o.err.end() - 1, [](char ch) { return ch < 0x20 || ch == 0x7f; })) << o.err;
  }
}

// A layout read in place whose blob is a link to the terminal: the load
// fails at once, and what the user typed meanwhile is still there for the
// next program.
TEST_F(LayeredLoadTest, BlobLinkedToTheTerminalIsNeverRead) {
  const images::Image image{{images::OciLayer({File("f", "x")})}, ""};
  const std::string dir = fresh("tty");
  images::WriteOciLayout(dir, image);
  const std::string blob = dir + "/blobs/sha256/" + images::Sha256(image.layers[0].data).substr(7);
  ASSERT_TRUE(harness::Remove(blob));
  ASSERT_TRUE(harness::Symlink("/dev/tty", blob));
  const std::string archive = pack(dir, "tty.tar");
  harness::Env env;
  env.vars["KESTRUNE_HOME"] = home();
  for (const std::string& input : {"oci:" + dir, "oci-archive:" + archive}) {
    SCOPED_TRACE(input);
    harness::Terminal term({"/bin/sh", "-c",
                            "stty -echo; \"$0\" load -i \"$1\" --name tty; echo \"status $?\"; read line; echo \"got "
                            "$line\"",
                            harness::Binary(), input},
                           env);
    term.Type("typed ahead\n");
    EXPECT_TRUE(term.WaitFor("got ")) << term.Output();
    EXPECT_EQ(term.Wait(), 0);
    EXPECT_NE(term.Output().find("is not a file inside the image layout\nstatus 125\ngot typed ahead\n"),
              std::string::npos)
        << term.Output();
  }
}

}  // namespace
