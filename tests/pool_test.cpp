// Images that share layers and files share them on disk: each layer kept
// once by its diff ID, each file once by content, mode and time, and every
// image's tree still exactly what its layers make, whatever the others hold.
// Removal reclaims what no image needs any more.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "harness.h"
#include "images.h"
#include "registry.h"
#include "sys/fs.h"

namespace {

using harness::Outcome;
using images::Compress;
using images::Dir;
using images::File;
using images::HardLink;
using images::Image;
using images::OciLayer;

ino_t inode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

nlink_t links(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// Listing() without the marks of entries that share an inode: a pooled
// file may share its inode with an identical one of the same image.
std::string Tree(const std::string& root) {
  const std::string listing = images::Listing(root);
  std::string out;
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    std::string line = listing.substr(at, end - at);
    at = end + 1;
    const size_t mark = line.rfind(" =");
    if (mark != std::string::npos && line.find(" file ") != std::string::npos) line.resize(mark);
    out += line + "\n";
  }
  return out;
}

class Pool : public harness::StoreTest {
 protected:
  void SetUp() override { ::umask(022); }

  std::string rootfs(const std::string& name) const { return images() + "/" + name + "/rootfs"; }
  std::string area() const { return home() + "/pool/" + std::to_string(::geteuid()); }

  // `image` as an OCI layout of its own, loaded as `name` into this store.
  Outcome load(const std::string& name, const Image& image, const std::string& home = "") const {
    const std::string layout = t_ / ("layout-" + name);
    EXPECT_TRUE(harness::RemoveTree(layout));
    images::WriteOciLayout(layout, image);
    harness::Invocation inv{{"load", "-i", "oci:" + layout, "--name", name},
                            harness::StoreEnv(home.empty() ? this->home() : home, t_.path()),
                            "",
                            ""};
    return harness::Exec(inv);
  }
  // The tree `image` gives in a store of its own, where nothing is shared.
  std::string alone(const Image& image) const {
    const std::string other = t_ / "alone";
    EXPECT_TRUE(harness::RemoveTree(other));
    Outcome o = load("x", image, other);
    EXPECT_EQ(o.status, 0) << o.err;
    return Tree(other + "/images/x/rootfs");
  }

  // How many files the pool holds, and how many layers the area keeps.
  int pooled() const { return static_cast<int>(harness::Find(area() + "/files", &harness::Node::file).size()); }
  int kept() const {
    return static_cast<int>(harness::Entries(area() + "/layers").size() +
                            harness::Entries(area() + "/archives").size());
  }
  // Nothing of any image left: no layer, no pooled file, no marker.
  void expectEmpty() const {
    EXPECT_EQ(pooled(), 0);
    EXPECT_EQ(kept(), 0);
    std::vector<std::string> left = harness::Entries(area());
    std::erase_if(left, [](const std::string& name) {
      return name.starts_with('.') || name == "lock" || name == "files" || name == "layers" || name == "archives";
    });
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(harness::Entries(images()), std::vector<std::string>{});
  }
};

// An image of these layers for this host, with an empty configuration.
Image layered(std::vector<images::Layer> layers) {
  Image image;
  image.layers = std::move(layers);
  return image;
}

std::vector<images::Entry> baseEntries() {
  return {Dir("etc"),
          File("etc/keep", "kept by all\n"),
          File("etc/gone", "whited out above\n"),
          File("etc/changed", "old\n"),
          Dir("opq"),
          File("opq/lower", "lower\n"),
          Dir("bin"),
          File("bin/tool", "#!/bin/sh\n", 0755)};
}

// A whiteout in one image never removes the file from another, an opaque
// directory never empties another's, a changed file never shows in another;
// whatever order they are loaded in, each tree is the one its layers make.
TEST_F(Pool, ImagesOfOneBaseShareItAndKeepTheirOwnChanges) {
  const images::Layer base = OciLayer(baseEntries(), Compress::Gzip);
  const std::map<std::string, Image> all = {
      {"base", layered({base})},
      {"added", layered({base, OciLayer({Dir("usr"), File("usr/new", "new\n")})})},
      {"whiteout", layered({base, OciLayer({File("etc/.wh.gone", "")})})},
      {"changed", layered({base, OciLayer({File("etc/changed", "new\n")}, Compress::Zstd)})},
      {"opaque", layered({base, OciLayer({Dir("opq"), File("opq/.wh..wh..opq", ""), File("opq/mine", "mine\n")})})},
  };
  std::map<std::string, std::string> want;
  for (const auto& [name, image] : all) want[name] = alone(image);
  for (const std::string name : {"whiteout", "changed", "base", "opaque", "added"}) {
    Outcome o = load(name, all.at(name));
    ASSERT_EQ(o.status, 0) << name << ": " << o.err;
    EXPECT_EQ(o.out, "Loaded image: " + name + "\n");
  }
  for (const auto& [name, image] : all) EXPECT_EQ(Tree(rootfs(name)), want[name]) << name;
  EXPECT_EQ(harness::ReadFile(rootfs("base") + "/etc/changed"), "old\n");
  EXPECT_EQ(harness::ReadFile(rootfs("changed") + "/etc/changed"), "new\n");
  EXPECT_TRUE(harness::Exists(rootfs("base") + "/etc/gone"));
  EXPECT_TRUE(harness::Exists(rootfs("base") + "/opq/lower"));
  // The base's files are one copy in all of them.
  for (const std::string name : {"added", "whiteout", "changed", "opaque"}) {
    EXPECT_EQ(inode(rootfs(name) + "/etc/keep"), inode(rootfs("base") + "/etc/keep")) << name;
    EXPECT_EQ(inode(rootfs(name) + "/bin/tool"), inode(rootfs("base") + "/bin/tool")) << name;
  }
  EXPECT_NE(inode(rootfs("changed") + "/etc/changed"), inode(rootfs("base") + "/etc/changed"));
  // One record of the base and one of each upper layer.
  EXPECT_EQ(kept(), 5);
  Outcome shown = kestrune({"inspect", "base"});
  EXPECT_NE(shown.out.find("\"shared\": "), std::string::npos) << shown.out;
  EXPECT_EQ(shown.out.find("\"shared\": 0\n"), std::string::npos) << shown.out;
}

// A kept layer is built again without its blob: the load tests' image of
// every kind of entry, loaded again after its layer blobs were spoilt, gives
// the same tree from the same files.
TEST_F(Pool, KeptLayersAreBuiltAgainWithoutTheirBlobs) {
  const std::string layout = t_ / "layered";
  images::WriteOciLayout(layout, images::LayeredImage());
  ASSERT_EQ(kestrune({"load", "-i", "oci:" + layout, "--name", "first"}).status, 0);
  EXPECT_EQ(images::Listing(rootfs("first")), images::LayeredListing);
  // Layer blobs are the files of the layout that are no JSON document.
  for (const std::string& blob : harness::Entries(layout + "/blobs/sha256")) {
    const std::string path = layout + "/blobs/sha256/" + blob;
    if (!harness::ReadFile(path).starts_with('{')) {
      ASSERT_TRUE(harness::Truncate(path, 0));
    }
  }
  Outcome again = kestrune({"load", "-i", "oci:" + layout, "--name", "again"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(images::Listing(rootfs("again")), images::LayeredListing);
  EXPECT_EQ(inode(rootfs("again") + "/hl"), inode(rootfs("first") + "/hl"));
  // What was built from blobs and what was built again save alike.
  ASSERT_EQ(kestrune({"save", "first", "-o", t_ / "first.tar"}).status, 0);
  ASSERT_EQ(kestrune({"save", "again", "-o", t_ / "again.tar"}).status, 0);
  EXPECT_EQ(harness::SortedLines(harness::Run("tar", {"-tf", t_ / "first.tar"}).out),
            harness::SortedLines(harness::Run("tar", {"-tf", t_ / "again.tar"}).out));
}

// Two files of one content are one file only with the same mode (and
// time); hard links inside a layer stay links of the one file.
TEST_F(Pool, SameContentInAnotherModeIsAnotherFile) {
  ASSERT_EQ(
      load("one", layered({OciLayer({File("x", "same\n"), File("y", "same\n", 0755), HardLink("h", "x")})})).status, 0);
  ASSERT_EQ(load("two", layered({OciLayer({Dir("d"), File("d/z", "same\n")})})).status, 0);
  EXPECT_EQ(inode(rootfs("one") + "/h"), inode(rootfs("one") + "/x"));
  EXPECT_NE(inode(rootfs("one") + "/y"), inode(rootfs("one") + "/x"));
  EXPECT_EQ(inode(rootfs("two") + "/d/z"), inode(rootfs("one") + "/x"));
  EXPECT_EQ(pooled(), 2);
  struct stat st;
  ASSERT_EQ(::stat((rootfs("one") + "/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// rmi of one of two images that share everything leaves the other whole;
// rmi of the last one leaves nothing of them in the store.
TEST_F(Pool, RemovalReclaimsWhatNoImageUses) {
  const Image image = layered({OciLayer(baseEntries()), OciLayer({File("etc/.wh.gone", ""), File("top", "top\n")})});
  ASSERT_EQ(load("a", image).status, 0);
  ASSERT_EQ(load("b", image).status, 0);
  const std::string before = Tree(rootfs("b"));
  const int files = pooled();
  EXPECT_GT(files, 0);
  EXPECT_EQ(kestrune({"rmi", "a"}).out, "Removed image: a\n");
  EXPECT_EQ(Tree(rootfs("b")), before);
  EXPECT_EQ(pooled(), files);
  // A third load of the same image reads no blob: the kept layers serve.
  ASSERT_TRUE(harness::RemoveTree(t_ / "layout-c"));
  ASSERT_EQ(load("c", image).status, 0);
  EXPECT_EQ(Tree(rootfs("c")), before);
  EXPECT_EQ(kestrune({"rmi", "b", "c"}).status, 0);
  expectEmpty();
}

// Several loads that need the same missing base at once all succeed, and
// its files end up one copy.
TEST_F(Pool, ConcurrentLoadsOfOneMissingBase) {
  const images::Layer base = OciLayer(baseEntries(), Compress::Gzip);
  std::vector<std::string> names{"p0", "p1", "p2", "p3", "p4", "p5"};
  for (size_t i = 0; i < names.size(); ++i)
    images::WriteOciLayout(t_ / ("layout-" + names[i]), layered({base, OciLayer({File("own", names[i] + "\n")})}));
  std::vector<std::thread> loads;
  std::vector<Outcome> outcomes(names.size());
  for (size_t i = 0; i < names.size(); ++i)
    loads.emplace_back([&, i] {
      outcomes[i] = kestrune({"load", "-i", "oci:" + (t_ / ("layout-" + names[i])), "--name", names[i]});
    });
  for (auto& t : loads) t.join();
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    EXPECT_EQ(harness::ReadFile(rootfs(names[i]) + "/own"), names[i] + "\n");
    EXPECT_EQ(inode(rootfs(names[i]) + "/etc/keep"), inode(rootfs("p0") + "/etc/keep")) << names[i];
  }
  EXPECT_EQ(kept(), 1 + static_cast<int>(names.size()));
  for (const std::string& name : names) ASSERT_EQ(kestrune({"rmi", name}).status, 0);
  expectEmpty();
}

// A saved image keeps its layers: loaded back, it shares them with the
// images of its base.
TEST_F(Pool, SavedImageKeepsItsLayers) {
  const Image image = layered({OciLayer(baseEntries(), Compress::Gzip), OciLayer({File("top", "top\n")})});
  ASSERT_EQ(load("orig", image).status, 0);
  const std::string file = t_ / "orig.tar";
  ASSERT_EQ(kestrune({"save", "orig", "-o", file}).status, 0);
  const std::regex diffIDs("diff_ids[^\\]]*");
  std::smatch orig;
  const std::string config = harness::ReadFile(images() + "/orig/config.json");
  ASSERT_TRUE(std::regex_search(config, orig, diffIDs)) << config;
  ASSERT_TRUE(harness::MakeDir(t_ / "saved"));
  ASSERT_TRUE(harness::Succeeds("tar", {"-xf", file, "-C", t_ / "saved"}));
  std::vector<std::string> saved;
  for (const std::string& blob : harness::Find(t_ / "saved/blobs", &harness::Node::file)) {
    const std::string data = harness::ReadFile(t_ / ("saved/blobs/" + blob));
    for (std::sregex_iterator m(data.begin(), data.end(), diffIDs), end; m != end; ++m) saved.push_back(m->str());
  }
  EXPECT_NE(std::find(saved.begin(), saved.end(), orig.str()), saved.end()) << orig.str();
  const int files = pooled();
  ASSERT_EQ(kestrune({"load", "-i", file, "--name", "copy"}).status, 0);
  EXPECT_EQ(Tree(rootfs("copy")), Tree(rootfs("orig")));
  EXPECT_EQ(inode(rootfs("copy") + "/etc/keep"), inode(rootfs("orig") + "/etc/keep"));
  EXPECT_EQ(pooled(), files);
}

// The same root filesystem archive under a second name: tar does not run
// again, and the second image's files are the first one's.
TEST_F(Pool, SameArchiveTwiceIsUnpackedOnce) {
  const std::string archive = t_ / "rootfs.tar";
  ASSERT_TRUE(harness::MakeBusyboxArchive(t_ / "tree", archive)) << "busybox is missing";
  ASSERT_EQ(kestrune({"load", "-i", archive, "--name", "first"}).status, 0);
  // A tar that would take long and make nothing: the load must not need it.
  const std::string bin = t_ / "bin";
  ASSERT_TRUE(harness::MakeDirs(bin));
  harness::WriteFile(bin + "/tar", "#!/bin/sh\nexec sleep 30\n", 0755);
  harness::Invocation inv{{"load", "-i", archive, "--name", "second"}, env(), "", ""};
  inv.env.path = harness::PathWith(bin);
  const auto start = std::chrono::steady_clock::now();
  Outcome o = harness::Exec(inv);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(images::Listing(rootfs("second")), images::Listing(rootfs("first")));
  EXPECT_EQ(inode(rootfs("second") + "/bin/busybox"), inode(rootfs("first") + "/bin/busybox"));
  // From standard input too, where tar reads it all the same.
  inv.args = {"load", "-i", "-", "--name", "third"};
  inv.env.path.reset();
  inv.stdin = harness::ReadFile(archive);
  ASSERT_EQ(harness::Exec(inv).status, 0);
  EXPECT_EQ(inode(rootfs("third") + "/bin/busybox"), inode(rootfs("first") + "/bin/busybox"));
  // A mount point a run made in the first is no part of the archive.
  ASSERT_EQ(::mkdir((rootfs("first") + "/made-by-a-run").c_str(), 0755), 0);
  ASSERT_EQ(kestrune({"load", "-i", archive, "--name", "fourth"}).status, 0);
  EXPECT_FALSE(harness::Exists(rootfs("fourth") + "/made-by-a-run"));
  EXPECT_EQ(kestrune({"rmi", "first", "second", "third"}).status, 0);
  EXPECT_EQ(kept(), 1);
  EXPECT_EQ(kestrune({"rmi", "fourth"}).status, 0);
  expectEmpty();
}

// A store that an earlier kestrune wrote: no pool, no list of layers. Its
// images run, list, inspect, save and go as ever; new loads share among
// themselves and never touch the old images' files.
TEST_F(Pool, StoreOfAnEarlierVersion) {
  const Image image = layered({OciLayer(baseEntries())});
  ASSERT_EQ(load("old", image).status, 0);
  ASSERT_TRUE(harness::RemoveTree(home() + "/pool"));
  ASSERT_TRUE(harness::RemoveTree(images() + "/old/layers"));
  ASSERT_TRUE(harness::CopyTree(rootfs("old"), t_ / "copy"));
  ASSERT_TRUE(harness::RemoveTree(rootfs("old")));
  ASSERT_TRUE(harness::Rename(t_ / "copy", rootfs("old")));
  const std::string oldTree = Tree(rootfs("old"));
  EXPECT_EQ(kestrune({"images"}).out, "old\n");
  Outcome shown = kestrune({"inspect", "old"});
  EXPECT_NE(shown.out.find("\"layers\": []"), std::string::npos) << shown.out;
  ASSERT_EQ(kestrune({"save", "old", "-o", t_ / "old.tar"}).status, 0);
  ASSERT_EQ(load("new1", image).status, 0);
  ASSERT_EQ(load("new2", image).status, 0);
  EXPECT_EQ(inode(rootfs("new1") + "/etc/keep"), inode(rootfs("new2") + "/etc/keep"));
  EXPECT_NE(inode(rootfs("new1") + "/etc/keep"), inode(rootfs("old") + "/etc/keep"));
  EXPECT_EQ(Tree(rootfs("old")), oldTree);
  EXPECT_EQ(kestrune({"rmi", "old"}).status, 0);
  EXPECT_EQ(Tree(rootfs("new1")), oldTree);
  EXPECT_EQ(kestrune({"rmi", "new1", "new2"}).status, 0);
  expectEmpty();
}

// A registry load of an image whose base the store has fetches only the
// blob it lacks.
TEST_F(Pool, RegistryLoadFetchesOnlyTheMissingBlob) {
  harness::Registry registry(t_ / "registry");
  if (!registry.why.empty()) GTEST_SKIP() << "no loopback registry: " << registry.why;
  const images::Layer base = OciLayer(baseEntries(), Compress::Gzip);
  const images::Layer top = OciLayer({File("top", std::string(100000, 't'))}, Compress::Gzip);
  images::WriteOciLayout(t_ / "base", layered({base}));
  images::WriteOciLayout(t_ / "derived", layered({base, top}));
  auto env = [&] {
    harness::Env e = harness::StoreEnv(home(), t_.path());
    for (const auto& [k, v] : registry.env()) e.vars[k] = v;
    return e;
  };
  for (const std::string name : {"base", "derived"}) {
    harness::Invocation push{{"copy", "--quiet", "--dest-tls-verify=false", "oci:" + (t_ / name) + ":latest",
                              "docker://" + registry.address + "/test/" + name + ":v1"},
                             env(),
                             "",
                             ""};
    ASSERT_EQ(harness::Exec(push, harness::Found("skopeo")).status, 0);
  }
  auto pull = [&](const std::string& name) {
    harness::Invocation inv{
        {"load", "-i", "docker://" + registry.address + "/test/" + name + ":v1", "--name", name}, env(), "", ""};
    return harness::Exec(inv);
  };
  ASSERT_EQ(pull("base").status, 0);
  const auto before = registry.BlobBytesServed();
  const std::string baseBlob = images::Sha256(base.data), topBlob = images::Sha256(top.data);
  EXPECT_EQ(before.at(baseBlob), static_cast<long long>(base.data.size()));
  Outcome o = pull("derived");
  ASSERT_EQ(o.status, 0) << o.err;
  const auto after = registry.BlobBytesServed();
  EXPECT_EQ(after.at(baseBlob), before.at(baseBlob)) << "the base's blob was fetched again";
  EXPECT_EQ(after.at(topBlob), static_cast<long long>(top.data.size()));
  EXPECT_EQ(Tree(rootfs("derived")), alone(layered({base, top})));
  EXPECT_EQ(inode(rootfs("derived") + "/etc/keep"), inode(rootfs("base") + "/etc/keep"));
}

// A file at the file system's link limit is copied (ext4: 65,000 links).
TEST_F(Pool, FileAtItsLinkLimitIsCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (harness::Found("mkfs.ext4").empty()) GTEST_SKIP() << "no mkfs.ext4";
  if (!harness::OwnMountNamespace()) GTEST_SKIP() << "cannot make a mount namespace";
  const std::string disk = t_ / "disk.img";
  ASSERT_TRUE(harness::Truncate(disk, off_t{256} << 20));
  ASSERT_TRUE(harness::Succeeds("mkfs.ext4", {"-q", "-N", "80000", disk}));
  ASSERT_TRUE(harness::MakeDirs(home()));
  if (::mount(disk.c_str(), home().c_str(), "ext4", 0, nullptr) != 0 &&
      !harness::Succeeds("mount", {"-o", "loop", disk, home()}))
    GTEST_SKIP() << "cannot mount a loop device here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home()};
  // The pool's name and 65,000 in the image are one too many. The pool
  // links each file from a thread of its own, so which link meets the limit
  // depends on timing: the layer's last one (a copy of its own), or the
  // pool's (the file stays the image's alone).
  std::vector<images::Entry> entries{File("f", "linked\n")};
  for (int i = 1; i < 65000; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, 1, 'l');
    entries.push_back(HardLink(std::move(name), "f"));
  }
  Outcome o = load("many", layered({OciLayer(entries)}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(harness::ReadFile(rootfs("many") + "/l64999"), "linked\n");
  const bool copied = inode(rootfs("many") + "/l64999") != inode(rootfs("many") + "/f");
  EXPECT_TRUE(copied || links(rootfs("many") + "/f") == 65000)
      << "neither a copy nor a file the pool left alone: " << links(rootfs("many") + "/f") << " links";
  // Another image with the same file gets a copy of its own too.
  o = load("more", layered({OciLayer({File("g", "linked\n")})}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(harness::ReadFile(rootfs("more") + "/g"), "linked\n");
  EXPECT_EQ(kestrune({"rmi", "many", "more"}).status, 0);
  expectEmpty();
}

}  // namespace
