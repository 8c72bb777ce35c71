/*
 * Makes, changes and lists files and trees for tests. The functions that change something mostly
 * wrap one system call and return an assertion result that names the equivalent shell command and
 * the error, so a test can assert on the call directly. Whole trees are handled in two ways:
 * eachBelow visits entries recursively and stops at the first failure, for ChmodTree and
 * ChownTree, while Walk collects a sorted list of nodes, from which Find picks paths and Tree
 * prints a listing that can be compared as text. Both take their names from Entries and use lstat,
 * so symbolic links are not followed on the way down.
 */
#include "harness/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "harness/exec.h"

namespace harness {

namespace {

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// The result of a call that set errno when it failed.
AssertionResult called(bool ok, const std::string& what) {
  // errno is read here, so a caller must build this result before any further call, such as a
  // close, that could overwrite it.
  if (ok) return AssertionSuccess();
  return AssertionFailure() << what << ": " << std::strerror(errno);
}

// Every entry at and below `root`, directories before what they hold.
AssertionResult eachBelow(const std::string& root,
                          const std::function<AssertionResult(const std::string&, const struct stat&)>& visit) {
  // A directory is visited before its names are read, so a visit that changes its mode takes
  // effect on the listing that follows. Whether to descend is decided by the status taken before
  // the visit.
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return called(false, "lstat " + root);
  if (AssertionResult r = visit(root, st); !r) return r;
  if (!S_ISDIR(st.st_mode)) return AssertionSuccess();
  for (const std::string& name : Entries(root))
    if (AssertionResult r = eachBelow(root + "/" + name, visit); !r) return r;
  return AssertionSuccess();
}

std::string octal(unsigned value) {
  // No leading zero is written: 0755 becomes "755".
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", value);
  return buf;
}

char kindLetter(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 'f';
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    case S_IFSOCK: return 's';
    default: return 'U';
  }
}

std::string time(const struct timespec& t) {
  char buf[48];
  // The nanoseconds are padded to nine digits, so 5 seconds and 42 nanoseconds become
  // "5.000000042" and not "5.42".
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return buf;
}

}  // namespace

void WriteFile(const std::string& path, const std::string& data, int mode) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  f.close();
  // The mode is set afterwards because a newly created file's mode passes through the umask, and a
  // file that was already there would keep its old one.
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened gives the same empty string as an empty file; Exists tells the
  // two apart when the file is missing.
  ss << f.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat makes a dangling symbolic link count as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order; sorting makes the listings repeatable. A directory that cannot be
  // opened gives an empty list.
  std::sort(names.begin(), names.end());
  return names;
}

AssertionResult MakeDirs(const std::string& path) {
  // Each round makes one longer prefix: "/a/b" gives "/a", then "/a/b". The search starts at 1 so
  // that a leading slash does not yield an empty prefix.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    struct stat st;
    // An existing prefix is accepted only when it is a directory, or a link to one, since stat
    // follows links.
    if (::mkdir(prefix.c_str(), 0777) != 0 &&
        (errno != EEXIST || ::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return called(false, "mkdir -p " + prefix);
    if (end == std::string::npos) return AssertionSuccess();
  }
}

AssertionResult MakeDir(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), 0777) != 0) return called(false, "mkdir " + path);
  // mkdir's mode is cut by the umask, so a mode that was asked for is set exactly by Chmod. A
  // negative `mode` leaves what the umask allows.
  if (mode >= 0) return Chmod(path, mode);
  return AssertionSuccess();
}

AssertionResult Chmod(const std::string& path, int mode) {
  return called(::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0, "chmod " + octal(mode) + " " + path);
}

AssertionResult ChmodTree(const std::string& root, int clear, int add) {
  return eachBelow(root, [&](const std::string& path, const struct stat& st) {
    // chmod follows links, so it would change the target, perhaps outside the tree.
    if (S_ISLNK(st.st_mode)) return AssertionSuccess();
    // Execute bits in `add` work like the X of chmod(1): they reach only directories and files
    // that had some execute bit before `clear` was applied. With clear 022 and add 0555, a
    // directory of 0700 becomes 0755, while a file of 0640 becomes 0644.
    mode_t search = S_ISDIR(st.st_mode) || (st.st_mode & 0111) ? 0111 : 0;
    mode_t mode = ((st.st_mode & 07777) & ~static_cast<mode_t>(clear)) | (static_cast<mode_t>(add) & ~0111) |
                  (static_cast<mode_t>(add) & search);
    return Chmod(path, static_cast<int>(mode));
  });
}

AssertionResult Chown(const std::string& path, const std::string& user) {
  const struct passwd* pw = ::getpwnam(user.c_str());
  // getpwnam need not set errno for an unknown name, so this message does not go through called.
  if (!pw) return AssertionFailure() << "chown " << user << " " << path << ": no such user";
  // A group of -1 leaves the group as it is. lchown changes a link itself, which keeps ChownTree
  // within its tree.
  return called(::lchown(path.c_str(), pw->pw_uid, static_cast<gid_t>(-1)) == 0, "chown " + user + " " + path);
}

AssertionResult ChownTree(const std::string& root, const std::string& user) {
  return eachBelow(root, [&](const std::string& path, const struct stat&) { return Chown(path, user); });
}

AssertionResult Chgrp(const std::string& path, const std::string& group) {
  const struct group* gr = ::getgrnam(group.c_str());
  if (!gr) return AssertionFailure() << "chgrp " << group << " " << path << ": no such group";
  return called(::lchown(path.c_str(), static_cast<uid_t>(-1), gr->gr_gid) == 0, "chgrp " + group + " " + path);
}

AssertionResult Symlink(const std::string& target, const std::string& link) {
  return called(::symlink(target.c_str(), link.c_str()) == 0, "ln -s " + target + " " + link);
}

AssertionResult Link(const std::string& target, const std::string& link) {
  return called(::link(target.c_str(), link.c_str()) == 0, "ln " + target + " " + link);
}

AssertionResult Copy(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return called(false, "stat " + from);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return called(false, "open " + from);
  // These permissions apply only when `to` is created, and then through the umask; an existing
  // file keeps its own mode.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    // Built before `in` is closed, because close may change errno.
    AssertionResult r = called(false, "open " + to);
    ::close(in);
    return r;
  }
  AssertionResult r = AssertionSuccess();
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) r = called(false, "read " + from);
      break;
    }
    // write may take fewer bytes than offered, so the loop goes on from `done` until the whole
    // block is out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return called(false, "write " + to);
      done += w;
    }
  }
  ::close(in);
  // close can report a write error that came late; an earlier read error is kept in preference to
  // it.
  if (::close(out) != 0 && r) r = called(false, "close " + to);
  return r;
}

AssertionResult CopyTree(const std::string& from, const std::string& to) {
  // cp knows every kind of entry, hard links and extended attributes; no
  // shell is involved.
  Outcome o = Run("cp", {"-a", "--", from, to});
  if (o.status != 0) return AssertionFailure() << "cp -a " << from << " " << to << ": " << o.err;
  return AssertionSuccess();
}

AssertionResult Rename(const std::string& from, const std::string& to) {
  return called(::rename(from.c_str(), to.c_str()) == 0, "mv " + from + " " + to);
}

AssertionResult Remove(const std::string& path) { return called(::unlink(path.c_str()) == 0, "rm " + path); }

AssertionResult RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // remove_all does not count a missing path as an error, so this succeeds where Remove would
  // fail.
  if (ec) return AssertionFailure() << "rm -rf " << path << ": " << ec.message();
  return AssertionSuccess();
}

AssertionResult MakeNode(const std::string& path, mode_t mode, dev_t device) {
  // `mode` carries both the file type and the permissions. mknod applies the umask to the latter,
  // so Chmod sets them again exactly.
  if (::mknod(path.c_str(), mode, device) != 0) return called(false, "mknod " + path);
  return Chmod(path, static_cast<int>(mode & 07777));
}

AssertionResult Touch(const std::string& path, struct timespec time) {
  const struct timespec times[2] = {time, time};
  // Sets access and modification time alike, and on a link itself instead of its target.
  return called(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "touch " + path);
}

AssertionResult Truncate(const std::string& path, off_t size) {
  // Without O_TRUNC the content up to `size` survives; a file that grows reads as zeros in the new
  // part.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return called(false, "open " + path);
  AssertionResult r = called(::ftruncate(fd, size) == 0, "truncate " + path);
  ::close(fd);
  return r;
}

std::string ReadLink(const std::string& path) {
  std::error_code ec;
  std::string target = std::filesystem::read_symlink(path, ec);
  return ec ? "" : target;
}

int Mode(const std::string& path) {
  struct stat st;
  // -1 stands for a failed lstat, since 0 is a valid mode.
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string Owner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  const struct passwd* pw = ::getpwuid(st.st_uid);
  // An id without an account is given as a decimal number.
  return pw ? pw->pw_name : std::to_string(st.st_uid);
}

std::string Group(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "";
  const struct group* gr = ::getgrgid(st.st_gid);
  return gr ? gr->gr_name : std::to_string(st.st_gid);
}

std::vector<Node> Walk(const std::string& root, const std::vector<std::string>& prune) {
  std::vector<Node> nodes;
  std::vector<std::string> todo{"."};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    std::string path = rel == "." ? root : root + "/" + rel;
    // Compared as whole strings, so a pruned path must be spelled with `root` in front, as it is
    // built above. A match leaves out the entry and all below it.
    if (std::find(prune.begin(), prune.end(), path) != prune.end()) continue;
    Node node{rel, {}};
    // An entry that vanished since its directory was read is passed over, which lets a tree be
    // walked while it changes.
    if (::lstat(path.c_str(), &node.st) != 0) continue;
    nodes.push_back(node);
    if (S_ISDIR(node.st.st_mode))
      for (const std::string& name : Entries(path)) todo.push_back(rel == "." ? name : rel + "/" + name);
  }
  // The stack yields no useful order. Paths are compared as plain strings, so "a-b" comes between
  // "a" and "a/c", because '-' sorts before '/'.
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.path < b.path; });
  return nodes;
}

std::vector<std::string> Find(const std::string& root, const std::function<bool(const Node&)>& match) {
  std::vector<std::string> found;
  for (const Node& node : Walk(root))
    if (!match || match(node)) found.push_back(node.path);
  return found;
}

std::string Tree(const std::string& root, const Columns& columns, const std::vector<std::string>& prune) {
  std::string out;
  auto field = [&](const std::string& value) {
    out += ' ';
    out += value;
  };
  // One line per node, with the chosen columns in this fixed order. With kind, mode and target, a
  // directory may read "bin d 755" and a link "sh l 777 -> busybox"; only links get the last
  // field.
  for (const Node& n : Walk(root, prune)) {
    out += n.path;
    if (columns.kind) field(std::string(1, kindLetter(n.st.st_mode)));
    if (columns.mode) field(octal(n.st.st_mode & 07777));
    if (columns.inode) field(std::to_string(n.st.st_ino));
    if (columns.links) field(std::to_string(n.st.st_nlink));
    if (columns.size) field(std::to_string(n.st.st_size));
    if (columns.modified) field(time(n.st.st_mtim));
    if (columns.changed) field(time(n.st.st_ctim));
    if (columns.target && S_ISLNK(n.st.st_mode)) field("-> " + ReadLink(root + "/" + n.path));
    out += '\n';
  }
  return out;
}

}  // namespace harness
