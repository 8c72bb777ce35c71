// A tree written out as a tar stream: the order of its members, which makes
// the same tree give the same stream, also in a tree deeper than the walk
// keeps descriptors for.
#include "image/treetar.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace image {
namespace {

// The member names of a tar stream, in order.
std::vector<std::string> memberNames(const std::string& stream) {
  std::vector<std::string> names;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_memory(a, stream.data(), stream.size()), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
  archive_read_free(a);
  return names;
}

std::vector<std::string> written(const std::string& root) {
  sys::Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string stream;
  auto digest = writeTree(fd.get(), root, [&](std::string_view bytes) -> sys::Status {
    stream.append(bytes);
    return {};
  });
  EXPECT_TRUE(digest.has_value()) << digest.error().Message();
  return memberNames(stream);
}

// Each directory's entries in byte order of their names ("B" before "a",
// a name that is not UTF-8 last), a directory's own entries right after it
// ("a-b" after all that "a" holds).
TEST(WriteTree, MembersComeInByteOrderEachDirectoryBeforeWhatItHolds) {
  sys::TempDir t;
  for (const char* dir : {"a", "b/c", "b/e", "B"}) ASSERT_TRUE(sys::MkdirAll(t / dir));
  for (const char* file : {"a/x", "a-b", "b/c/d", "b/f", "z", "\xff"}) ASSERT_TRUE(sys::WriteFile(t / file, "x"));
  EXPECT_EQ(written(t.path()), (std::vector<std::string>{"./", "B/", "a/", "a/x", "a-b", "b/", "b/c/", "b/c/d", "b/e/",
                                                         "b/f", "z", "\xff"}));
}

// Below a chain of directories far deeper than the walk holds descriptors
// for, the entries that follow each directory of the chain still come
// right after what it holds.
TEST(WriteTree, DeepTreesKeepTheOrderOnTheWayBackUp) {
  sys::TempDir t;
  constexpr int depth = 150;
  std::string path;
  std::vector<std::string> want{"./"};
  for (int i = 0; i < depth; ++i) {
    path += path.empty() ? "d" : "/d";
    want.push_back(path + "/");
  }
  ASSERT_TRUE(sys::MkdirAll(t / path));
  for (int i = depth; i > 0; --i) {
    ASSERT_TRUE(sys::WriteFile(t / (path + "/f"), "x"));
    want.push_back(path + "/f");
    path.resize(path.size() < 2 ? 0 : path.size() - 2);
  }
  ASSERT_TRUE(sys::WriteFile(t / "f", "x"));
  want.push_back("f");
  EXPECT_EQ(written(t.path()), want);
}

}  // namespace
}  // namespace image
