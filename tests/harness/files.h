// The file work of the tests, done with the system's calls rather than shell
// command lines: making, changing and removing files and trees, reading what
// they are, and listing a tree to tell whether anything in it changed. Each
// change returns an assertion result that names the call and the reason it
// failed, for ASSERT_TRUE.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace harness {

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds
// The names in a directory, hidden ones included, sorted.
std::vector<std::string> Entries(const std::string& dir);

// mkdir -p: `path` and its missing parents, with the modes the umask leaves.
::testing::AssertionResult MakeDirs(const std::string& path);
// mkdir [-m MODE]: the one directory `path`, which must not exist yet, with
// exactly `mode` when one is given.
::testing::AssertionResult MakeDir(const std::string& path, int mode = -1);
::testing::AssertionResult Chmod(const std::string& path, int mode);
// chmod -R: the bits `clear` cleared and the bits `add` added at `root` and
// everything below it, links left alone. The execute bits of `add` go only
// to directories and to files that have one already, as chmod's X does.
::testing::AssertionResult ChmodTree(const std::string& root, int clear, int add);
// chown USER PATH, chown -R USER ROOT, chgrp GROUP PATH: links themselves,
// never what they point to.
::testing::AssertionResult Chown(const std::string& path, const std::string& user);
::testing::AssertionResult ChownTree(const std::string& root, const std::string& user);
::testing::AssertionResult Chgrp(const std::string& path, const std::string& group);
// ln -s TARGET LINK; `link` must not exist yet.
::testing::AssertionResult Symlink(const std::string& target, const std::string& link);
// ln TARGET LINK: another name of the file; `link` must not exist yet.
::testing::AssertionResult Link(const std::string& target, const std::string& link);
// cp FROM TO: a file's content, with its mode as the umask leaves it.
::testing::AssertionResult Copy(const std::string& from, const std::string& to);
// cp -a FROM TO: the tree as it is, owners, modes, times, links and device
// nodes included.
::testing::AssertionResult CopyTree(const std::string& from, const std::string& to);
// mv FROM TO within one file system.
::testing::AssertionResult Rename(const std::string& from, const std::string& to);
// rm PATH: one entry that is no directory.
::testing::AssertionResult Remove(const std::string& path);
// rm -rf PATH: a missing one is no failure.
::testing::AssertionResult RemoveTree(const std::string& path);
// mknod, mkfifo: `mode` holds the kind (S_IFCHR, S_IFBLK, S_IFIFO) and the
// permission bits, which are set exactly.
::testing::AssertionResult MakeNode(const std::string& path, mode_t mode, dev_t device = 0);
// touch -h -d TIME: the access and modification times of `path` itself (a
// link's own).
::testing::AssertionResult Touch(const std::string& path, struct timespec time);
// truncate -s SIZE: a sparse file of `size` bytes, made when missing.
::testing::AssertionResult Truncate(const std::string& path, off_t size);

// readlink PATH: empty when it is no link.
std::string ReadLink(const std::string& path);
// The permission bits of `path` itself (not of a link's target); -1 when
// it is missing.
int Mode(const std::string& path);
// The names of the user and the group that own `path`; empty when missing.
std::string Owner(const std::string& path);
std::string Group(const std::string& path);

// An entry of a tree: its path below the tree's root ("." for the root
// itself, "a/b" below it) and what lstat says of it.
struct Node {
  std::string path;
  struct stat st;
  std::string name() const { return path.substr(path.rfind('/') + 1); }
  bool file() const { return S_ISREG(st.st_mode); }
  bool dir() const { return S_ISDIR(st.st_mode); }
};
// The root and everything below it, sorted by path, without following links
// and without descending below the paths `prune` (absolute, as the root is
// given; the pruned entries themselves are left out too).
std::vector<Node> Walk(const std::string& root, const std::vector<std::string>& prune = {});

// The paths of the entries of Walk(root) that `match` holds for (every one
// without it), as find ROOT TESTS lists them.
std::vector<std::string> Find(const std::string& root, const std::function<bool(const Node&)>& match = nullptr);

// What Tree shows of each entry, besides its path.
struct Columns {
  bool kind = true;  // f d l p c b s, as find's %y
  bool mode = true;  // the permission bits in octal
  bool size = true;
  bool modified = true;  // to the nanosecond
  bool changed = false;  // the status change time, to the nanosecond
  bool target = false;   // a link's target
  bool inode = false;    // the inode number
  bool links = false;    // the count of the inode's links
};
// One line per entry of Walk(root, prune), as find -printf prints them: to
// compare a tree before and after, or with another one.
std::string Tree(const std::string& root, const Columns& columns = {}, const std::vector<std::string>& prune = {});

}  // namespace harness
