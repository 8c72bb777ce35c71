// Building root filesystems from layers: the OCI layer rules (whiteouts,
// opaque directories, hard links within and across layers, an entry that
// changes its type) and entries that try to leave the tree, each on a
// layout made entry by entry.
#include "image/assemble.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "images.h"
#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace image {
namespace {

using images::Dir;
using images::Entry;
using images::File;
using images::HardLink;
using images::Symlink;

// Every call of assemble works on a new pair of directories in tmp_, so a test can run many cases
// without one seeing the files of another. rootfs_ stays on the latest pair for listing() to read.
class Assemble : public ::testing::Test {
 protected:
  // The layers, bottom first, as an OCI layout, assembled into a fresh
  // root filesystem; the error when it is refused.
  sys::Status assemble(const std::vector<std::vector<Entry>>& layers, images::Compress compress = {}) {
    images::Image image;
    for (const auto& entries : layers) image.layers.push_back(images::OciLayer(entries, compress));
    // Counted up here and read as it is in the next line: the first call makes layout1 and
    // rootfs1.
    const std::string layout = tmp_ / ("layout" + std::to_string(++n_));
    rootfs_ = tmp_ / ("rootfs" + std::to_string(n_));
    images::WriteOciLayout(layout, image);
    if (auto made = sys::MkdirAll(rootfs_); !made) return made;
    sys::Fd layoutFd(::open(layout.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    sys::Fd rootfsFd(::open(rootfs_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!layoutFd || !rootfsFd) return sys::Fail(sys::PathError("open", layout, errno));
    auto built = assembleImage(layoutFd.get(), LayoutKind::Oci, {}, rootfsFd.get(), rootfs_);
    if (!built) return sys::Fail(built.error());
    return {};
  }
  std::string listing() const { return images::Listing(rootfs_); }

  // The root filesystem's own mode bits under the umask the tests run with.
  void SetUp() override { oldMask_ = ::umask(022); }
  // The mask belongs to the whole process, so it is put back for tests that run after this one.
  void TearDown() override { ::umask(oldMask_); }

  sys::TempDir tmp_;
  std::string rootfs_;
  int n_ = 0;
  mode_t oldMask_ = 0;
};

// A whiteout in a directory no layer holds makes no such directory: `d` is missing from the second
// result. The opaque marker comes after opq/new in its layer, yet opq/new stays, so the rule goes
// by layer and not by the order of entries.
TEST_F(Assemble, LayersFollowTheOciRules) {
  struct Case {
    const char* what;
    std::vector<std::vector<Entry>> layers;
    // A file's line gives name, kind, mode and contents. Files that share an inode end in =NAME
    // with the first name of the group, so `c` and `lower` both end in =c.
    const char* want;  // images::Listing of the result
  } cases[] = {
      {"a whiteout removes the lower entry, and a whole tree",
       {{File("keep", "k"), File("gone", "g"), Dir("tree"), File("tree/f", "f")},
        {File(".wh.gone", ""), File(".wh.tree", "")}},
       "keep file 0644 k\n"},
      {"a whiteout of what no layer holds is no fault",
       {{File("keep", "k")}, {File(".wh.never", ""), File("d/.wh.never", "")}},
       "keep file 0644 k\n"},
      {"an opaque directory hides the lower layers' entries, not its own layer's",
       {{Dir("opq"), File("opq/old", "o"), Dir("opq/sub"), File("opq/sub/old2", "o2"), File("other", "x")},
        {File("opq/new", "n"), File("opq/.wh..wh..opq", "")}},
       "opq dir 0755\nopq/new file 0644 n\nother file 0644 x\n"},
      {"hard links within a layer and to a lower one share the inode",
       {{File("lower", "L")}, {File("a", "A"), HardLink("b", "a"), HardLink("c", "lower")}},
       "a file 0644 A =a\nb file 0644 A =a\nc file 0644 L =c\nlower file 0644 L =c\n"},
      {"a file becomes a directory, a directory a link, a link a file",
       {{File("f2d", "was a file"), Dir("d2l"), File("d2l/inside", "i"), Symlink("l2f", "f2d")},
        {Dir("f2d"), File("f2d/now", "n"), Symlink("d2l", "f2d"), File("l2f", "now a file")}},
       "d2l link -> f2d\nf2d dir 0755\nf2d/now file 0644 n\nl2f file 0644 now a file\n"},
      {"absolute and dotted names count from the image's root",
       {{File("/abs", "a"), Dir("./d"), File("d/../dotted", "x"), File("./d/in", "i")}},
       "abs file 0644 a\nd dir 0755\nd/in file 0644 i\ndotted file 0644 x\n"},
  };
  // A refused case ends the test, as there is no tree to compare; a wrong listing lets the
  // remaining cases run.
  for (const Case& c : cases) {
    auto built = assemble(c.layers);
    ASSERT_TRUE(built) << c.what << ": " << built.error().Message();
    EXPECT_EQ(listing(), c.want) << c.what;
  }
}

TEST_F(Assemble, CompressedLayersGiveTheSameTree) {
  // The second layer only removes etc/a, so the lone `etc` expected below shows that both layers
  // were unpacked: were the second skipped, etc/a would still be listed.
  const std::vector<std::vector<Entry>> layers = {{Dir("etc"), File("etc/a", "a")}, {File("etc/.wh.a", "")}};
  for (images::Compress compress : {images::Compress::None, images::Compress::Gzip, images::Compress::Zstd}) {
    auto built = assemble(layers, compress);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(listing(), "etc dir 0755\n");
  }
}

TEST_F(Assemble, EntriesThatLeaveTheTreeAreRefusedOrKeptInside) {
  // Stands beside the root filesystems in tmp_, as the host directory that the entries aim at.
  const std::string outside = tmp_ / "outside";
  ASSERT_TRUE(sys::MkdirAll(outside));
  ASSERT_TRUE(sys::WriteFile(outside + "/victim", "host"));
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* message;  // in the error; nullptr: assembled, all of it inside
  } cases[] = {
      {"a name that climbs out", {File("../escape", "x")}, "entry \"../escape\" climbs out of the root filesystem"},
      {"a name that climbs out later", {Dir("a"), File("a/../../escape", "x")}, "climbs out of the root filesystem"},
      {"a hard link that climbs out", {HardLink("hl", "../../outside/victim")}, "outside the root filesystem"},
      {"a hard link to an absolute host path", {HardLink("hl", outside + "/victim")}, "which the image does not hold"},
      {"a link loop on the way", {Symlink("loop", "loop"), File("loop/x", "x")}, "too many levels of symbolic links"},
      {"links on the way resolve inside",
       {Symlink("rel", "../../../../../.." + outside), File("rel/r", "r"), Symlink("abs", outside), File("abs/a", "a"),
        File("abs/.wh.victim", ""), File("rel/.wh..wh..opq", "")},
       nullptr},
  };
  for (const Case& c : cases) {
    auto built = assemble({c.entries});
    if (c.message) {
      ASSERT_FALSE(built) << c.what;
      EXPECT_NE(built.error().Message().find(c.message), std::string::npos)
          << c.what << ": " << built.error().Message();
    } else {
      ASSERT_TRUE(built) << c.what << ": " << built.error().Message();
      // Both links end in one directory inside the root: with `outside` as /tmp/x/outside, `abs`
      // leads to ROOTFS/tmp/x/outside, and so does `rel`, whose surplus .. steps stop at the root.
      // The whiteout and the opaque marker act there too and leave `a` and `r`, entries of their
      // own layer.
      EXPECT_EQ(images::Listing(rootfs_ + outside), "a file 0644 a\nr file 0644 r\n") << c.what;
    }
    // Checked after refusals as well: an error is no use if the host file was removed or changed
    // before it.
    EXPECT_EQ(images::Listing(outside), "victim file 0644 host\n") << c.what;
  }
}

}  // namespace
}  // namespace image
