/*
 * Runs the listing of an image's top entries, and the making of mount points on an image that
 * cannot be written, against real directory trees. Each test builds a Tree, turns mounts into
 * Mountpoints or a RunSpec, and compares the outcome with exact names, descriptor numbers or error
 * texts. What must run without write permission does so in a forked child, which sends its result
 * back as text through a pipe. Snapshots taken before and after show whether the image was
 * touched.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "engine/internal.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

class Tree : public sys::TempDir {
 public:
  // The umask gives what the helpers create fixed modes (directories 0755, files 0644) whatever
  // mask the tests were started with. The chmod lets another user pass through the temporary
  // directory, which the child running as uid 65534 needs to reach rootfs.
  Tree() : sys::TempDir(std::getenv("TMPDIR")) {
    ::umask(022);
    ::chmod(path().c_str(), 0755);
    mkdir("rootfs");
  }
  // A failed ASSERT returns from the helper only, so the calling test carries on after it.
  void mkdir(const std::string& rel) const { ASSERT_TRUE(sys::MkdirAll(*this / rel)) << rel; }
  void link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), (*this / rel).c_str()), 0) << rel;
  }
  void file(const std::string& rel) const { std::ofstream(*this / rel) << "x"; }
};

Mountpoints pointsOf(const std::vector<Mount>& mounts) { return asWritten(RunSpec{"/r", mounts, {}, "", {"sh"}}); }

// What lstat says of every entry below `dir`, times included.
void snapshot(const std::string& dir, std::map<std::string, std::string>* out) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  (*out)[dir] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_nsec);
  // Because lstat was used, a link to a directory stops here too: the walk cannot leave the tree
  // or loop. Reading a directory can change its access time, which is not recorded, so one
  // snapshot does not disturb the next.
  if (!S_ISDIR(st.st_mode)) return;
  auto entries = sys::ReadDir(dir);
  ASSERT_TRUE(entries);
  for (auto& e : *entries) snapshot(dir + "/" + e.name, out);
}

TEST(TopEntries, LinksReadEverythingElseHeld) {
  Tree t;
  for (const char* d : {"rootfs/bin", "rootfs/proc", "rootfs/usr/lib", "rootfs/odd\nname\x1b"}) t.mkdir(d);
  t.file("rootfs/tmp");
  t.link("usr/lib", "rootfs/lib");
  // The target does not exist in the tree; the link has to be reported as text, not followed.
  t.link("/oldroot/etc", "rootfs/hostetc");
  auto root = sys::InRoot::Open(t / "rootfs");
  ASSERT_TRUE(root);
  auto entries = topEntries(*root, pointsOf({{MountMode::Tmpfs, "", "/data"}}));
  ASSERT_TRUE(entries) << entries.error().Message();

  // The directory /proc is covered by the sandbox's own, so it is left out;
  // a file at /tmp stays, for bwrap to refuse as it would on the image.
  std::map<std::string, std::string> got;
  std::vector<int> numbers;
  for (const TopEntry& e : *entries) {
    // A negative number marks a link, which carries its target and holds no descriptor.
    if (e.as < 0) {
      got[e.name] = "-> " + e.link;
      EXPECT_FALSE(e.fd) << e.name;
      continue;
    }
    numbers.push_back(e.as);
    struct stat held, there;
    ASSERT_EQ(::fstat(e.fd.get(), &held), 0);
    ASSERT_EQ(::lstat((t / "rootfs/" + e.name).c_str(), &there), 0);
    EXPECT_EQ(held.st_ino, there.st_ino) << e.name;
    EXPECT_EQ(::fcntl(e.fd.get(), F_GETFD), FD_CLOEXEC) << e.name;
    got[e.name] = S_ISDIR(held.st_mode) ? "dir" : "file";
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"bin", "dir"},
                                                     {"hostetc", "-> /oldroot/etc"},
                                                     {"lib", "-> usr/lib"},
                                                     {"odd\nname\x1b", "dir"},
                                                     {"tmp", "file"},
                                                     {"usr", "dir"}}));
  // Sorted because the order of the listing is not part of what is tested. The four held entries
  // (bin, the odd name, tmp, usr) take four consecutive numbers; links and the omitted proc use
  // none up.
  std::ranges::sort(numbers);
  EXPECT_EQ(numbers,
            (std::vector<int>{firstTopEntryFd, firstTopEntryFd + 1, firstTopEntryFd + 2, firstTopEntryFd + 3}));
}

// The destinations were judged without a top-level link on their way;
// one in the listing was made since, and bwrap would follow it.
TEST(TopEntries, RefusesALinkOnTheWay) {
  Tree t;
  t.mkdir("rootfs/usr");
  t.link("usr", "rootfs/l");
  auto root = sys::InRoot::Open(t / "rootfs");
  ASSERT_TRUE(root);
  const std::string loop = "open " + t / "rootfs/l: too many levels of symbolic links";
  // An empty `want` means accepted. "/usr/../l/x" comes back to the top and then goes through the
  // link, so it is refused; in "/usr/l" the name l lies below usr and is not the top-level link.
  for (auto [dest, want] : {std::pair<std::string, std::string>{"/l", loop},
                            {"/l/x", loop},
                            {"/usr/../l/x", loop},
                            {"/usr/l", ""},
                            {"/x", ""}}) {
    auto entries = topEntries(*root, pointsOf({{MountMode::Tmpfs, "", dest}}));
    EXPECT_EQ(entries ? "" : entries.error().Message(), want) << dest;
  }
}

TEST(TopEntries, AtMostSoMany) {
  Tree t;
  for (size_t i = 0; i < maxTopEntries; ++i) t.file("rootfs/" + std::to_string(i));
  auto root = sys::InRoot::Open(t / "rootfs");
  ASSERT_TRUE(root);
  EXPECT_TRUE(topEntries(*root, pointsOf({})));
  // The root stays open from before this file was made, so the second call has to read the
  // directory afresh to count it.
  t.file("rootfs/one-more");
  auto entries = topEntries(*root, pointsOf({}));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().Message(),
            "the image has more than 256 entries at its top, too many to run it from a store that is not writable");
}

// `what` in a child process that may not write the tree: as nobody when
// we are root, who writes everywhere.
std::string withoutWriting(const std::function<std::string()>& what) {
  int p[2];
  if (::pipe(p) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(1);
    std::string out = what();
    sys::WriteAll(p[1], out);
    // Leaves without running destructors or exit handlers, so the child does not remove the tree
    // that the parent's test still uses.
    _exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  // Reads to the end before waiting: a child with more output than the pipe holds would otherwise
  // block forever. The end comes only because the parent has closed its own writing side.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status == 0 ? out : "the child failed";
}

TEST(EnsureMountpoints, ImageThatCannotBeWritten) {
  Tree t;
  for (const char* d : {"rootfs/bin", "rootfs/usr", "rootfs/tmp", "src"}) t.mkdir(d);
  ASSERT_EQ(::chmod((t / "rootfs").c_str(), 0555), 0);
  std::map<std::string, std::string> before, after;
  snapshot(t / "rootfs", &before);

  // Missing at the top: a root on a tmpfs, where bwrap makes them.
  std::string got = withoutWriting([&] {
    auto points = EnsureMountpoints(RunSpec{
        t / "rootfs", {{MountMode::Bind, t / "src", "/data"}, {MountMode::Tmpfs, "", "/scratch"}}, {}, "", {"sh"}});
    if (!points) return points.error().Message();
    std::string s;
    for (const std::string& d : points->fixed) s += d + " ";
    for (const Mount& m : points->mounts) s += m.Dest + " ";
    if (!points->tmpfsRoot) return s + "on the image";
    std::vector<std::string> names;
    for (const TopEntry& e : *points->tmpfsRoot) names.push_back(e.name);
    std::ranges::sort(names);
    for (const std::string& n : names) s += "[" + n + "]";
    return s;
  });
  // The directory tmp is missing from the brackets because the sandbox mounts its own /tmp over
  // it.
  EXPECT_EQ(got, "/proc /dev /tmp /root /data /scratch [bin][usr]");

  // Deeper ones cannot be made anywhere.
  const std::string why = " (the store is not writable: new mount points can only be made at the top of the image)";
  // The error names the first directory that could not be made: for /a/b that is a, although a
  // alone would be at the top.
  for (auto [dest, want] : {std::pair<std::string, std::string>{"/usr/new", "mkdir " + t / "rootfs/usr/new"},
                            {"/a/b", "mkdir " + t / "rootfs/a"}}) {
    got = withoutWriting([&] {
      auto points = EnsureMountpoints(RunSpec{t / "rootfs", {{MountMode::Tmpfs, "", dest}}, {}, "", {"sh"}});
      return points ? std::string("accepted") : points.error().Message();
    });
    EXPECT_EQ(got, want + ": permission denied" + why) << dest;
  }
  // Taken before the mode is restored, as that chmod would itself change the recorded mode and
  // change time.
  snapshot(t / "rootfs", &after);
  EXPECT_EQ(after, before);
  ASSERT_EQ(::chmod((t / "rootfs").c_str(), 0755), 0);
}

}  // namespace
}  // namespace engine
