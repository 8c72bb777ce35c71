#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "sys/fs.h"
#include "sys/inroot.h"
#include "sys/path.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

// The modes the tests expect assume the usual file-creation mask.
class Tree : public sys::TempDir {
 public:
  // The mask belongs to the whole process and is not put back, so it also holds for threads
  // started later. With 022, a directory asked for as 0777 ends as 0755 and a file asked for as
  // 0666 as 0644.
  explicit Tree(const char* base = std::getenv("TMPDIR")) : sys::TempDir(base) { ::umask(022); }
};

// A fatal assertion in a helper leaves only the helper: the test is marked as failed but carries
// on with its next line.
void mkdirs(const std::string& p) { ASSERT_TRUE(sys::MkdirAll(p)) << p; }
// The arguments come in the order of symlink(2), target first. The target is stored as plain text
// and need not exist, which the tests below use for dangling links and for a link to itself.
void symlinkAt(const std::string& target, const std::string& link) {
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}
// The one byte matters: kind reports such a file as "file data", which sets it apart from the
// empty files that EnsureMountpoints creates. The parent directory must exist already, as a failed
// open is not reported here.
void touch(const std::string& p) { std::ofstream(p) << "x"; }

// Kind and mode of what lstat finds, "" when nothing is there.
// The destinations at which the vector mounts the run's mounts.
std::vector<std::string> destinations(const Mountpoints& points) {
  std::vector<std::string> dests;
  for (const Mount& m : points.mounts) dests.push_back(m.Dest);
  return dests;
}

// Kind and mode of what lstat finds, "" when nothing is there.
std::string kind(const std::string& p) {
  // lstat keeps a link a link, so a mount point made in place of a link, or behind it, cannot be
  // mistaken for the link itself.
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return "";
  char mode[8];
  // 07777 keeps the set-id and sticky bits beside the permissions. That is at most four octal
  // digits, which fit the buffer with their terminator.
  snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  // Sockets, pipes and devices all become "other". The finished text reads like "dir 0755", "file
  // empty 0644" or just "link".
  std::string k = S_ISDIR(st.st_mode) ? "dir" : S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "other";
  if (S_ISREG(st.st_mode)) k += st.st_size == 0 ? " empty" : " data";
  // The mode of a link is left off because Linux reports 0777 for links whatever the mask, so it
  // would say nothing.
  if (!S_ISLNK(st.st_mode)) k += std::string(" ") + mode;
  return k;
}

// Everything below `dir`, with kinds, sizes and times, to tell whether a
// tree changed.
void snapshot(const std::string& dir, std::map<std::string, std::string>* out) {
  // The change time is recorded because it moves even when content and modification time end up as
  // they were. The access time is left out, since reading a directory for a snapshot may itself
  // move it.
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return;
  (*out)[dir] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                std::to_string(st.st_ctim.tv_nsec);
  // Links stop here too, after being recorded as entries of their own, so a loop or a link that
  // leaves the tree is not followed.
  if (!S_ISDIR(st.st_mode)) return;
  auto entries = sys::ReadDir(dir);
  // ASSERT macros return without a value and so need a void function; this is why the result goes
  // through a pointer and the overload below wraps it.
  ASSERT_TRUE(entries);
  for (auto& e : *entries) snapshot(dir + "/" + e.name, out);
}
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> m;
  snapshot(dir, &m);
  return m;
}

// The check works on text alone, so none of these paths has to exist. "/a/../../b" joined to
// /data/img/rootfs cleans to /data/img/b and is refused. "/../rootfs2/x" gives
// /data/img/rootfs2/x, which shares the root's leading characters and is refused only because the
// compared prefix ends in a slash. With "/" as the root nothing can climb out, so "/x/../../y"
// becomes /y.
TEST(RootfsPath, Table) {
  struct Case {
    std::string root, dest, want;  // want "" means refused
  } cases[] = {
      {"/data/img/rootfs", "/work", "/data/img/rootfs/work"},
      {"/data/img/rootfs", "/a//b/./c/", "/data/img/rootfs/a/b/c"},
      {"/data/img/rootfs", "/", "/data/img/rootfs"},
      {"/data/img/rootfs/", "/work", "/data/img/rootfs/work"},
      {"/data/img/rootfs", "/a/../b", "/data/img/rootfs/b"},
      {"/data/img/rootfs", "/../etc", ""},
      {"/data/img/rootfs", "/a/../../b", ""},
      {"/data/img/rootfs", "/../rootfs2/x", ""},
      {"/data/img/rootfs", "/..", ""},
      {"/", "/x/../../y", "/y"},
      {"/", "/", "/"},
  };
  for (const Case& c : cases) {
    auto got = rootfsPath(c.root, c.dest);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.dest;
      EXPECT_EQ(got.error().Message(), "bind destination escapes the rootfs: " + c.dest);
    } else {
      ASSERT_TRUE(got) << c.dest;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// These failures are errors of a single step, not refusals of the whole run. Planning stops at the
// bad mount, but the steps before it are still carried out, and the error is returned only when
// its turn comes.
TEST(EnsureMountpoints, FixedOnesComeFirstAndStay) {
  struct Case {
    Mount bad;
    std::string want;
  } cases[] = {
      {{MountMode::Bind, "/nonexistent-source", "/x/y"},
       "bind source /nonexistent-source: stat /nonexistent-source: no such file or directory"},
      {{MountMode::Tmpfs, "", "/../etc"}, "bind destination escapes the rootfs: /../etc"},
      {{MountMode::RoBind, "/etc", "/a/../../b"}, "bind destination escapes the rootfs: /a/../../b"},
  };
  for (const Case& c : cases) {
    Tree t;
    mkdirs(t / "rootfs");
    auto points = EnsureMountpoints(RunSpec{t / "rootfs", {{MountMode::Tmpfs, "", "/first"}, c.bad}, {}, "", {"sh"}});
    ASSERT_FALSE(points);
    EXPECT_EQ(points.error().Message(), c.want);
    // The four fixed mount points and the good mount ahead of the bad one must be there despite
    // the error.
    for (const char* d : {"proc", "dev", "tmp", "root", "first"}) EXPECT_EQ(kind(t / "rootfs/" + d), "dir 0755") << d;
    EXPECT_EQ(kind(t / "rootfs/x"), "") << "nothing is made for a bind whose source is missing";
    // The two escaping destinations would land beside the root filesystem: /../etc at etc and
    // /a/../../b at b in the test's directory.
    EXPECT_EQ(kind(t / "etc"), "");
    EXPECT_EQ(kind(t / "b"), "");
  }
}

TEST(EnsureMountpoints, MakesWhatTheSourceNeeds) {
  Tree t;
  mkdirs(t / "rootfs");
  mkdirs(t / "src/dir");
  touch(t / "src/file");
  symlinkAt(t / "src/file", t / "src/filelink");
  symlinkAt(t / "src/dir", t / "src/dirlink");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = t / "src/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ASSERT_EQ(::mkfifo((t / "src/fifo").c_str(), 0600), 0);

  RunSpec spec{t / "rootfs",
               {{MountMode::RoBind, t / "src/file", "/etc/app/conf"},
                {MountMode::Bind, t / "src/filelink", "/etc/other/deep/conf"},
                {MountMode::Bind, t / "src/dir", "/srv/dir"},
                {MountMode::Bind, t / "src/dirlink", "/srv/dirlink"},
                {MountMode::Bind, "/dev/null", "/dev2/null"},
                {MountMode::Bind, sockPath, "/run/sock"},
                {MountMode::Bind, t / "src/fifo", "/run/fifo"},
                {MountMode::Tmpfs, "never-read", "/scratch/a/b"}},
               {},
               "",
               {"sh"}};
  auto points = EnsureMountpoints(spec);
  ASSERT_TRUE(points) << points.error().Message();
  EXPECT_THAT(points->fixed, ::testing::ElementsAre("/proc", "/dev", "/tmp", "/root"));
  EXPECT_EQ(points->mounts, spec.Mounts);

  std::map<std::string, std::string> want = {
      {"etc", "dir 0755"},
      {"etc/app", "dir 0755"},
      {"etc/app/conf", "file empty 0644"},
      {"etc/other/deep", "dir 0755"},
      {"etc/other/deep/conf", "file empty 0644"},
      {"srv/dir", "dir 0755"},
      {"srv/dirlink", "dir 0755"},
      {"dev2/null", "file empty 0644"},
      {"run/sock", "file empty 0644"},
      {"run/fifo", "file empty 0644"},
      {"scratch/a/b", "dir 0755"},
  };
  for (const auto& [rel, k] : want) EXPECT_EQ(kind(t / "rootfs/" + rel), k) << rel;

  // A second run finds everything in place and changes nothing.
  auto before = snapshot(t.path());
  ASSERT_TRUE(EnsureMountpoints(spec));
  EXPECT_EQ(snapshot(t.path()), before);
}

// An entry that exists is accepted whatever its kind, even where it does not match the source.
// Planning returns before it looks at what should be made, which is also why the bind with the
// missing source /nonexistent passes here, while the same mistake on a missing destination is an
// error.
TEST(EnsureMountpoints, LeavesExistingEntriesAlone) {
  Tree t;
  mkdirs(t / "rootfs/srv");
  mkdirs(t / "src");
  touch(t / "src/file");
  touch(t / "rootfs/proc");  // a file where a directory would go
  ASSERT_EQ(::mkfifo((t / "rootfs/srv/fifo").c_str(), 0600), 0);
  touch(t / "rootfs/srv/file");
  mkdirs(t / "rootfs/srv/dir");
  auto before = snapshot(t.path());
  auto points =
      EnsureMountpoints(RunSpec{t / "rootfs",
                                {{MountMode::Bind, t / "src", "/srv/file"},      // directory source on a file
                                 {MountMode::Bind, t / "src/file", "/srv/dir"},  // file source on a directory
                                 {MountMode::Bind, t / "src", "/srv/fifo"},
                                 {MountMode::Bind, "/nonexistent", "/srv/dir"},  // missing source, dest present
                                 {MountMode::Tmpfs, "", "/srv/dir/"}},
                                {},
                                "",
                                {"sh"}});
  ASSERT_TRUE(points) << points.error().Message();
  auto after = snapshot(t.path());
  // Only the three missing fixed mount points were added.
  for (const char* d : {"dev", "tmp", "root"}) EXPECT_EQ(after.erase(t / "rootfs/" + d), 1u) << d;
  // Adding three directories changes the size or times of the root directory itself, so its own
  // record is dropped from both sides.
  after.erase(t / "rootfs");
  before.erase(t / "rootfs");
  EXPECT_EQ(after, before);
}

// The file /f cannot become a directory on the way to /f/x. The error names the entry that blocks
// the path, not the requested destination.
TEST(EnsureMountpoints, NonDirectoryOnTheWay) {
  Tree t;
  mkdirs(t / "rootfs");
  touch(t / "rootfs/f");
  auto points = EnsureMountpoints(RunSpec{t / "rootfs", {{MountMode::Tmpfs, "", "/f/x"}}, {}, "", {"sh"}});
  ASSERT_FALSE(points);
  EXPECT_EQ(points.error().Message(), "mkdir " + t / "rootfs/f" + ": not a directory");
}

// Links in an image point anywhere; mount points are made where the sandbox
// will look, inside the root filesystem, and bwrap is handed the resolved
// destinations.
TEST(EnsureMountpoints, LinksResolveInsideTheRoot) {
  // The tree's own paths serve as the image's link targets, so it lies where
  // no fixed mount of the sandbox (its /tmp, /root) covers them.
  Tree t("/var/tmp");
  std::string rootfs = t / "images/x/rootfs";
  std::string outside = t / "outside";  // stands for any host directory
  mkdirs(rootfs + "/etc");
  mkdirs(rootfs + "/run");
  mkdirs(rootfs + "/var");
  mkdirs(outside);
  touch(outside + "/marker");
  touch(t / "file");
  std::string climb = "../../../../../../../../../../../../../../../..";

  symlinkAt(outside, rootfs + "/abs");                            // absolute, on the way
  symlinkAt(climb + outside, rootfs + "/rel");                    // relative, on the way
  symlinkAt(outside + "/made", rootfs + "/lastabs");              // absolute, last component
  symlinkAt(climb + outside + "/conf", rootfs + "/etc/lastrel");  // relative, last component, file bind
  symlinkAt("/oldroot" + outside, rootfs + "/mnt");               // where bwrap sees the host
  symlinkAt("/oldroot" + outside + "/p", rootfs + "/proc");       // a fixed mount point
  symlinkAt("/run", rootfs + "/var/run");                         // an ordinary image's link
  symlinkAt("b/../c", rootfs + "/dots");                          // ".." inside a link
  symlinkAt("../../..", rootfs + "/etc/up");                      // climbs to the root, no further
  auto before = snapshot(t.path());

  RunSpec spec{rootfs,
               {{MountMode::Tmpfs, "", "/abs/new"},
                {MountMode::Tmpfs, "", "/rel/new2/deeper"},
                {MountMode::Tmpfs, "", "/lastabs"},
                {MountMode::Bind, t / "file", "/etc/lastrel"},
                {MountMode::Bind, t.path(), "/mnt/new"},
                {MountMode::Bind, t / "file", "/var/run/x"},
                {MountMode::Tmpfs, "", "/dots/d"},
                {MountMode::Tmpfs, "", "/etc/up/top"},
                {MountMode::Tmpfs, "", "/etc/up"}},
               {},
               "",
               {"sh"}};
  auto points = EnsureMountpoints(spec);
  ASSERT_TRUE(points) << points.error().Message();
  EXPECT_EQ(points->fixed[0], "/oldroot" + outside + "/p");
  EXPECT_THAT(destinations(*points),
              ::testing::ElementsAre(outside + "/new", outside + "/new2/deeper", outside + "/made", outside + "/conf",
                                     "/oldroot" + outside + "/new", "/run/x", "/c/d", "/top", "/"));

  auto after = snapshot(t.path());
  for (auto it = after.begin(); it != after.end();)
    it = it->first.starts_with(rootfs + "/") ? after.erase(it) : std::next(it);
  for (auto it = before.begin(); it != before.end();)
    it = it->first.starts_with(rootfs + "/") ? before.erase(it) : std::next(it);
  after.erase(rootfs);
  before.erase(rootfs);
  EXPECT_EQ(after, before) << "something outside the root filesystem changed";

  EXPECT_EQ(kind(rootfs + outside + "/new"), "dir 0755");
  EXPECT_EQ(kind(rootfs + outside + "/new2/deeper"), "dir 0755");
  EXPECT_EQ(kind(rootfs + outside + "/made"), "dir 0755");
  EXPECT_EQ(kind(rootfs + outside + "/conf"), "file empty 0644");
  EXPECT_EQ(kind(rootfs + "/oldroot" + outside + "/new"), "dir 0755");
  EXPECT_EQ(kind(rootfs + "/oldroot" + outside + "/p"), "dir 0755");
  EXPECT_EQ(kind(rootfs + "/run/x"), "file empty 0644");
  EXPECT_EQ(kind(rootfs + "/b"), "dir 0755");
  EXPECT_EQ(kind(rootfs + "/c/d"), "dir 0755");
  EXPECT_EQ(kind(rootfs + "/top"), "dir 0755");
  // The links themselves are left as they are.
  for (const char* l : {"abs", "rel", "lastabs", "etc/lastrel", "mnt", "proc", "var/run", "dots", "etc/up"})
    EXPECT_EQ(kind(rootfs + "/" + l), "link") << l;

  // Resolving again finds everything made and gives the same destinations.
  auto again = EnsureMountpoints(spec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->mounts, points->mounts);
}

// bwrap mounts its own /proc, /dev, /tmp and /root, then the run's mounts in
// order, and walks each destination in the tree made so far: the image where
// nothing covers it, and below a mount whatever that mount holds.
TEST(EnsureMountpoints, DestinationsAsBwrapMeetsThem) {
  const std::string pwned = "/proc/self/root/oldroot/home/u/PWNED";
  struct Link {
    std::string at, target;
  };
  struct Case {
    std::string name;
    std::vector<Link> image;               // links in the image
    std::vector<Link> bound;               // links in the bound directory "src"
    std::vector<Mount> mounts;             // "SRC" stands for that directory
    std::string refused;                   // the message, or "" when accepted
    std::vector<std::string> vector = {};  // accepted: the destinations the vector carries
  } cases[] = {
      {"fixed /tmp into /proc",
       {{"tmp", pwned}},
       {},
       {},
       "mount destination /tmp leads into the sandbox's /proc: " + pwned},
      {"fixed /root, relative link",
       {{"root", "proc/thread-self/root/oldroot/x"}},
       {},
       {},
       "mount destination /root leads into the sandbox's /proc: /proc/thread-self/root/oldroot/x"},
      {"a bind below a linked /etc",
       {{"etc", "/proc/1/root/oldroot/etc"}},
       {},
       {{MountMode::RoBind, "/etc/hostname", "/etc/resolv.conf"}},
       "mount destination /etc/resolv.conf leads into the sandbox's /proc: /proc/1/root/oldroot/etc/resolv.conf"},
      {"through the sandbox's /dev by a link",
       {{"data", "/dev/fd/3"}},
       {},
       {{MountMode::Tmpfs, "", "/data/x"}},
       "mount destination /data/x leads into the sandbox's /dev: /dev/fd/3/x"},
      {"into /dev by a link",
       {{"data", "../dev/shm"}},
       {},
       {{MountMode::Bind, "SRC", "/data"}},
       "mount destination /data leads into the sandbox's /dev: /dev/shm"},
      {"/dev/fd as written",
       {},
       {},
       {{MountMode::Tmpfs, "", "/dev/fd/x"}},
       "mount destination /dev/fd/x leads into the sandbox's /dev/fd: /dev/fd/x"},
      {"/dev/stdout as written",
       {},
       {},
       {{MountMode::Bind, "/dev/null", "/dev/stdout"}},
       "mount destination /dev/stdout leads into the sandbox's /dev/stdout: /dev/stdout"},
      {"/proc as written",
       {},
       {},
       {{MountMode::Tmpfs, "", "/proc/sys"}},
       "mount destination /proc/sys leads into the sandbox's /proc: /proc/sys"},
      {"out of /tmp and into /proc",
       {{"data", "/tmp/../proc/self/cwd"}},
       {},
       {{MountMode::Tmpfs, "", "/data"}},
       "mount destination /data leads into the sandbox's /proc: /proc/self/cwd"},
      {"a link in a bound directory",
       {},
       {{"cache", pwned}},
       {{MountMode::Bind, "SRC", "/src"}, {MountMode::Tmpfs, "", "/src/cache/x"}},
       "mount destination /src/cache/x leads through the link SRC/cache of the bind at /src"},
      {"a link in a bound directory reached by an image link",
       {{"data", "/src/sub"}},
       {{"sub/cache", "/etc"}},
       {{MountMode::Bind, "SRC", "/src"}, {MountMode::Bind, "/dev/null", "/data/cache"}},
       "mount destination /data/cache leads through the link SRC/sub/cache of the bind at /src"},

      {"/dev as written",
       {},
       {},
       {{MountMode::Bind, "/dev/null", "/dev/kvm"}, {MountMode::Tmpfs, "", "/dev/shm/x"}},
       "",
       {"/dev/kvm", "/dev/shm/x"}},
      {"/proc itself", {}, {}, {{MountMode::Tmpfs, "", "/proc"}}, "", {"/proc"}},
      {"the image's hidden /tmp", {{"tmp/x", pwned}}, {}, {{MountMode::Tmpfs, "", "/tmp/x/y"}}, "", {"/tmp/x/y"}},
      {"a tmpfs over a bound directory",
       {},
       {{"cache", pwned}},
       {{MountMode::Bind, "SRC", "/src"}, {MountMode::Tmpfs, "", "/src"}, {MountMode::Tmpfs, "", "/src/cache/x"}},
       "",
       {"/src", "/src", "/src/cache/x"}},
      {"a bound directory without links",
       {{"data", "src"}},
       {{"sub/file", ""}},
       {{MountMode::Bind, "SRC", "/src"}, {MountMode::Tmpfs, "", "/data/sub/new"}},
       "",
       {"/src", "/src/sub/new"}},
  };
  for (const Case& c : cases) {
    Tree t;
    const std::string rootfs = t / "rootfs", src = t / "src";
    mkdirs(rootfs + "/etc");
    mkdirs(src);
    for (const Link& l : c.image) {
      mkdirs(sys::Dir(rootfs + "/" + l.at));
      if (l.at != "etc") symlinkAt(l.target, rootfs + "/" + l.at);
    }
    for (const Link& l : c.image)
      if (l.at == "etc") {
        ASSERT_TRUE(sys::RemoveAll(rootfs + "/etc"));
        symlinkAt(l.target, rootfs + "/etc");
      }
    for (const Link& l : c.bound) {
      mkdirs(sys::Dir(src + "/" + l.at));
      if (l.target.empty())
        touch(src + "/" + l.at);
      else
        symlinkAt(l.target, src + "/" + l.at);
    }
    std::vector<Mount> mounts = c.mounts;
    for (Mount& m : mounts)
      if (m.Source == "SRC") m.Source = src;
    auto before = snapshot(t.path());

    auto points = EnsureMountpoints(RunSpec{rootfs, mounts, {}, "", {"sh"}});
    if (!c.refused.empty()) {
      if (points) {
        ADD_FAILURE() << c.name << ": accepted";
        continue;
      }
      std::string want = c.refused;
      if (auto at = want.find("SRC"); at != std::string::npos) want.replace(at, 3, src);
      EXPECT_EQ(points.error().Message(), want) << c.name;
      EXPECT_EQ(snapshot(t.path()), before) << c.name << ": something was made for a refused run";
      continue;
    }
    if (!points) {
      ADD_FAILURE() << c.name << ": " << points.error().Message();
      continue;
    }
    EXPECT_EQ(destinations(*points), c.vector) << c.name;
  }
}

// Below another mount nothing is made in the image: bwrap makes it there.
// The first directory of the image on the way to a destination that
// someone other than the caller or root may change is handed to the judge
// before anything is made, and its refusal ends the run; directories below
// a mount of bwrap's are not on the way, nor is a sticky one whose entry on
// the way is the caller's.
TEST(EnsureMountpoints, DirectoriesOthersMayChangeAreJudged) {
  const std::string gid = std::to_string(::getegid());
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, mode_t>> dirs;  // made in the image, in order, with their modes
    std::string dest;                                  // a tmpfs mounted there
    std::string judged;                                // "DIR WHO", or "" when the judge is not asked
  } cases[] = {
      {"usual modes", {{"opt", 0755}, {"opt/app", 0755}}, "/opt/app/data", ""},
      {"a group-writable directory",
       {{"opt", 0755}, {"opt/app", 0775}},
       "/opt/app/data",
       "opt/app its group (gid " + gid + ")"},
      {"a directory anyone may write", {{"opt", 0777}}, "/opt/app/data", "opt any user"},
      {"the root", {{"", 0775}}, "/data", " its group (gid " + gid + ")"},
      {"below bwrap's /tmp", {{"tmp", 0777}, {"tmp/x", 0777}}, "/tmp/x/y", ""},
      {"sticky, the entry ours", {{"pub", 01777}, {"pub/ours", 0755}}, "/pub/ours/x", ""},
      {"sticky, the entry still to be made", {{"pub", 01777}}, "/pub/new", "pub any user"},
  };
  for (const Case& c : cases) {
    Tree t;
    const std::string rootfs = t / "rootfs";
    mkdirs(rootfs);
    for (const auto& [dir, mode] : c.dirs) {
      const std::string path = dir.empty() ? rootfs : rootfs + "/" + dir;
      mkdirs(path);
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    auto before = snapshot(t.path());
    std::string judged;
    auto root = sys::InRoot::Open(rootfs);
    ASSERT_TRUE(root);
    auto points = EnsureMountpoints(*root, RunSpec{rootfs, {{MountMode::Tmpfs, "", c.dest}}, {}, "", {"sh"}},
                                    [&](const Changeable& ch) {
                                      judged = ch.dir.substr(std::min(ch.dir.size(), rootfs.size() + 1)) + " " + ch.who;
                                      return sys::Status(sys::Fail(sys::Error("refused")));
                                    });
    EXPECT_EQ(judged, c.judged) << c.name;
    if (c.judged.empty()) {
      EXPECT_TRUE(points) << c.name << ": " << points.error().Message();
    } else {
      ASSERT_FALSE(points) << c.name;
      EXPECT_EQ(points.error().Message(), "refused") << c.name;
      EXPECT_EQ(snapshot(t.path()), before) << c.name << ": something was made for a refused run";
    }
  }
}

// Below another mount nothing is made in the image: bwrap makes it there.
TEST(EnsureMountpoints, BelowOtherMountsNothingIsMadeInTheImage) {
  Tree t;
  mkdirs(t / "rootfs");
  mkdirs(t / "src");
  auto points = EnsureMountpoints(RunSpec{t / "rootfs",
                                          {{MountMode::Bind, "/dev/null", "/dev/kvm"},
                                           {MountMode::Tmpfs, "", "/tmp/a/b"},
                                           {MountMode::Bind, t / "src", "/srv"},
                                           {MountMode::Tmpfs, "", "/srv/new"},
                                           {MountMode::Tmpfs, "", "/scratch"},
                                           {MountMode::Tmpfs, "", "/scratch/x"}},
                                          {},
                                          "",
                                          {"sh"}});
  ASSERT_TRUE(points) << points.error().Message();
  // The mounts' own places are still made, as /srv and /scratch lie in the image at the moment
  // they are planned.
  for (const char* d : {"proc", "dev", "tmp", "root", "srv", "scratch"})
    EXPECT_EQ(kind(t / "rootfs/" + d), "dir 0755") << d;
  // These lie below a mount placed earlier in the order. /scratch/x, for one, belongs to the tmpfs
  // at /scratch, so a directory for it in the image would be hidden anyway.
  for (const char* d : {"dev/kvm", "tmp/a", "srv/new", "scratch/x"}) EXPECT_EQ(kind(t / "rootfs/" + d), "") << d;
  EXPECT_EQ(kind(t / "src/new"), "") << "the bound directory is bwrap's to change";
}

// A link the run makes: in the image, made there once and left alone after
// (whatever is there); below another mount, bwrap's to make; never in a
// bound host directory, and no later destination goes through one.
TEST(EnsureMountpoints, LinksOfTheRun) {
  Tree t;
  mkdirs(t / "rootfs/usr/lib");
  mkdirs(t / "src");
  touch(t / "rootfs/usr/lib/libmine.so");
  touch(t / "libgpu.so.1");
  // The link's own path is where it goes, never where a link there leads:
  // on the second run the image's link to the bound library stays as it is.
  const std::vector<Mount> links = {{MountMode::RoBind, t / "libgpu.so.1", "/usr/lib/libgpu.so.1"},
                                    {MountMode::Symlink, "libgpu.so.1", "/usr/lib/libgpu.so"},
                                    {MountMode::Symlink, "other", "/usr/lib/libmine.so"},
                                    {MountMode::Symlink, "x", "/opt/new/link"},
                                    {MountMode::Symlink, "../card1", "/dev/dri/by-path/a"},
                                    {MountMode::Symlink, "y", "/tmp/l"}};
  for (int run = 0; run < 2; ++run) {
    auto points = EnsureMountpoints(RunSpec{t / "rootfs", links, {}, "", {"sh"}});
    ASSERT_TRUE(points) << points.error().Message();
    EXPECT_EQ(destinations(*points),
              (std::vector<std::string>{"/usr/lib/libgpu.so.1", "", "", "", "/dev/dri/by-path/a", "/tmp/l"}));
  }
  std::string target(16, '\0');
  EXPECT_EQ(::readlink((t / "rootfs/usr/lib/libgpu.so").c_str(), target.data(), target.size()), 11);
  EXPECT_EQ(target.c_str(), std::string("libgpu.so.1"));
  EXPECT_EQ(kind(t / "rootfs/usr/lib/libmine.so"), "file data 0644");
  EXPECT_EQ(kind(t / "rootfs/opt/new"), "dir 0755");
  EXPECT_EQ(kind(t / "rootfs/opt/new/link"), "link");
  EXPECT_EQ(kind(t / "rootfs/dev/dri"), "");

  struct Case {
    std::vector<Mount> mounts;
    std::string refused;
  } cases[] = {
      {{{MountMode::Bind, t / "src", "/srv"}, {MountMode::Symlink, "/etc/shadow", "/srv/l"}},
       "the link /srv/l would lie in a bound host directory, where nothing is made"},
      {{{MountMode::Symlink, "/proc/self/root/oldroot", "/tmp/up"}, {MountMode::Tmpfs, "", "/tmp/up/x"}},
       "mount destination /tmp/up/x leads through the link /tmp/up that the run makes"},
      {{{MountMode::Symlink, "/proc/self/root/oldroot", "/tmp/up"}, {MountMode::Tmpfs, "", "/tmp/up/../x"}},
       "mount destination /tmp/up/../x leads through the link /tmp/up that the run makes"},
      {{{MountMode::Symlink, "/oldroot/etc", "/dev/up"}, {MountMode::Bind, "/dev/null", "/dev/up"}},
       "mount destination /dev/up leads through the link /dev/up that the run makes"},
      {{{MountMode::Tmpfs, "", "/t"}, {MountMode::Symlink, "x", "/t"}}, "the link /t lands on another mount"},
      {{{MountMode::Symlink, "x", "/usr/.."}}, "the link /usr/.. does not end in a name"},
      {{{MountMode::Symlink, "x", "/"}}, "the link / does not end in a name"},
  };
  for (const Case& c : cases) {
    auto points = EnsureMountpoints(RunSpec{t / "rootfs", c.mounts, {}, "", {"sh"}});
    ASSERT_FALSE(points) << c.refused;
    EXPECT_EQ(points.error().Message(), c.refused);
  }
  EXPECT_EQ(kind(t / "src/l"), "");
}

TEST(EnsureMountpoints, LinkErrors) {
  Tree t;
  mkdirs(t / "rootfs");
  // The link names itself, so following it can never arrive.
  symlinkAt("loop", t / "rootfs/loop");
  // The absolute target counts from the image's root, so the error expected below names the file
  // under rootfs and not one in the host's /etc.
  symlinkAt("/etc/passwd-like", t / "rootfs/tofile");
  mkdirs(t / "rootfs/etc");
  touch(t / "rootfs/etc/passwd-like");
  struct Case {
    std::string dest, want;
  } cases[] = {
      {"/loop/x", "open " + t / "rootfs/loop: too many levels of symbolic links"},
      {"/tofile/x", "mkdir " + t / "rootfs/etc/passwd-like: not a directory"},
  };
  for (const Case& c : cases) {
    // Both cases share one tree, so the second also runs over the fixed mount points the first has
    // left.
    auto points = EnsureMountpoints(RunSpec{t / "rootfs", {{MountMode::Tmpfs, "", c.dest}}, {}, "", {"sh"}});
    ASSERT_FALSE(points) << c.dest;
    EXPECT_EQ(points.error().Message(), c.want);
  }
}

// Runs started together may all plan the same missing entry, and all but one then find it already
// there when they come to make it. That must count as success. Each round takes a new image,
// because the race exists only while the mount points are missing.
TEST(EnsureMountpoints, ConcurrentRunsOfAFreshImage) {
  for (int round = 0; round < 20; ++round) {
    Tree t;
    mkdirs(t / "rootfs");
    touch(t / "file");
    RunSpec spec{t / "rootfs",
                 {{MountMode::Bind, t / "file", "/etc/deep/conf"},
                  {MountMode::Bind, t.path(), "/srv/a/b"},
                  {MountMode::Tmpfs, "", "/scratch"}},
                 {},
                 "",
                 {"sh"}};
    std::vector<std::thread> runs;
    // The vector has its full size before the first thread starts, and each thread writes only its
    // own element, so no lock is needed. The index is captured by value because the loop goes on
    // changing it.
    std::vector<std::string> errors(8);
    for (size_t i = 0; i < errors.size(); ++i)
      runs.emplace_back([&, i] {
        if (auto p = EnsureMountpoints(spec); !p) errors[i] = p.error().Message();
      });
    // All threads are joined before the first assertion: it may leave the test early, and
    // destroying a thread that is still joinable ends the process.
    for (auto& r : runs) r.join();
    for (const std::string& e : errors) ASSERT_EQ(e, "");
    EXPECT_EQ(kind(t / "rootfs/etc/deep/conf"), "file empty 0644");
  }
}

// A working directory in a tmpfs that bwrap mounts empty is made there, by
// bwrap, on every run; one in the image or in a bound host directory never.
TEST(EnsureMountpoints, WorkdirInATmpfs) {
  struct Case {
    std::string workdir;
    std::vector<Mount> mounts;
    std::optional<std::string> want;
  } cases[] = {
      {"/tmp/build", {}, "/tmp/build"},
      {"/root/a/../b/", {}, "/root/b"},
      {"/scratch/x/y", {{MountMode::Tmpfs, "", "/scratch"}}, "/scratch/x/y"},
      {"/var/tmp/x", {}, "/tmp/x"},  // the image's var/tmp is a link to /tmp
      {"/tmp", {}, std::nullopt},    // the tmpfs itself
      {"/etc", {}, std::nullopt},
      {"/opt/new", {}, std::nullopt},
      {"/tmp/host/x", {{MountMode::Bind, "HOST", "/tmp/host"}}, std::nullopt},
      {"/tmp/x", {{MountMode::Bind, "HOST", "/tmp"}}, std::nullopt},
      {"/proc/x", {}, std::nullopt},
      {"", {}, std::nullopt},
  };
  for (Case& c : cases) {
    Tree t;
    mkdirs(t / "rootfs/etc");
    mkdirs(t / "rootfs/var");
    mkdirs(t / "host");
    symlinkAt("/tmp", t / "rootfs/var/tmp");
    for (Mount& m : c.mounts)
      if (m.Source == "HOST") m.Source = t / "host";
    auto points = EnsureMountpoints(RunSpec{t / "rootfs", c.mounts, {}, c.workdir, {"sh"}});
    ASSERT_TRUE(points) << c.workdir << ": " << points.error().Message();
    EXPECT_EQ(points->workdir, c.want) << c.workdir;
    EXPECT_EQ(kind(t / "host/x"), "") << c.workdir;
    auto v = vectorWith(Bwrap{}, RunSpec{t / "rootfs", c.mounts, {}, c.workdir, {"sh"}}, *points);
    auto dir = std::find(v.begin(), v.end(), "--dir");
    if (!c.want) {
      EXPECT_EQ(dir, v.end()) << c.workdir;
      continue;
    }
    // After the mounts, before the command's own settings.
    ASSERT_NE(dir, v.end()) << c.workdir;
    EXPECT_EQ(*(dir + 1), *c.want);
    EXPECT_LT(std::find(v.begin(), v.end(), "--tmpfs"), dir);
    EXPECT_LT(dir, std::find(v.begin(), v.end(), "--clearenv"));
  }
}

// The sandbox is built on the directory the caller opened, which the mount
// points are made in, whatever its name leads to by then; bwrap binds it
// from a descriptor.
TEST(EnsureMountpoints, OnTheRootTheCallerOpened) {
  Tree t;
  mkdirs(t / "rootfs");
  mkdirs(t / "other");
  sys::Fd opened(::open((t / "rootfs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  ASSERT_EQ(::rename((t / "rootfs").c_str(), (t / "moved").c_str()), 0);
  symlinkAt(t / "other", t / "rootfs");
  RunSpec spec{t / "rootfs", {{MountMode::Tmpfs, "", "/scratch"}}, {}, "", {"sh"}, opened.get()};
  auto points = EnsureMountpoints(spec);
  ASSERT_TRUE(points) << points.error().Message();
  EXPECT_EQ(kind(t / "moved/scratch"), "dir 0755");
  EXPECT_EQ(kind(t / "moved/proc"), "dir 0755");
  EXPECT_EQ(kind(t / "other/proc"), "");
  struct stat held, moved;
  ASSERT_EQ(::fstat(points->root.get(), &held), 0);
  ASSERT_EQ(::stat((t / "moved").c_str(), &moved), 0);
  EXPECT_EQ(held.st_ino, moved.st_ino);
  auto v = vectorWith(Bwrap{}, spec, *points);
  EXPECT_THAT(std::vector<std::string>(v.begin() + 8, v.begin() + 11),
              ::testing::ElementsAre("--ro-bind-fd", std::to_string(rootFd), "/"));
  EXPECT_EQ(std::find(v.begin(), v.end(), t / "rootfs"), v.end());
}

// A writable root: every destination judged as always, links resolved, and
// nothing made in the image; bwrap reads the overlay's lower layer from the
// path the kernel gives the opened root, which it binds no more.
TEST(EnsureMountpoints, WritableRootMakesNothing) {
  Tree t;
  mkdirs(t / "rootfs/etc");
  mkdirs(t / "rootfs/var");
  mkdirs(t / "host/dir");
  touch(t / "host/file");
  symlinkAt("/tmp", t / "rootfs/var/tmp");
  sys::Fd opened(::open((t / "rootfs").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  ASSERT_EQ(::rename((t / "rootfs").c_str(), (t / "moved").c_str()), 0);
  const auto before = snapshot(t.path());
  RunSpec spec{t / "rootfs",
               {{MountMode::RoBind, t / "host/file", "/etc/app/conf"},
                {MountMode::Tmpfs, "", "/scratch"},
                {MountMode::Bind, t / "host/dir", "/var/tmp/x"}},
               {},
               "/scratch/w",
               {"sh"},
               opened.get(),
               true};
  auto points = EnsureMountpoints(spec);
  ASSERT_TRUE(points) << points.error().Message();
  EXPECT_EQ(snapshot(t.path()), before);
  EXPECT_FALSE(points->root);
  EXPECT_FALSE(points->tmpfsRoot);
  EXPECT_EQ(points->overlay, t / "moved");
  EXPECT_THAT(destinations(*points), ::testing::ElementsAre("/etc/app/conf", "/scratch", "/tmp/x"));
  EXPECT_EQ(points->workdir, "/scratch/w");
  auto v = vectorWith(Bwrap{}, spec, *points);
  EXPECT_THAT(std::vector<std::string>(v.begin() + 8, v.begin() + 12),
              ::testing::ElementsAre("--overlay-src", t / "moved", "--tmp-overlay", "/"));
  for (const char* absent : {"--ro-bind-fd", "--remount-ro"}) EXPECT_EQ(std::find(v.begin(), v.end(), absent), v.end());
  // A destination that leaves the image, or a bind without a source, is
  // refused all the same.
  spec.Mounts = {{MountMode::Bind, t / "host/none", "/opt/none"}};
  EXPECT_EQ(EnsureMountpoints(spec).error().Message(),
            "bind source " + t / "host/none" + ": stat " + t / "host/none" + ": no such file or directory");
  spec.Mounts = {{MountMode::Tmpfs, "", "/../x"}};
  EXPECT_EQ(EnsureMountpoints(spec).error().Message(), "bind destination escapes the rootfs: /../x");
}

// The lower layer's path leads to the opened root, and only the user and
// root can make it lead elsewhere.
TEST(OverlayLower, APathOnlyYouAndRootCanChange) {
  const std::string refusal = "--writable-tmpfs needs a path to the image that only you and root can change: ";
  struct Case {
    mode_t mode;        // of the directory that holds the store
    std::string owner;  // "" ours, else chown'd to the test user (as root only)
    std::string err;    // "" when accepted
  } cases[] = {
      {0755, "", ""},
      {01777, "", ""},  // sticky: nobody renames what is ours
      {0775, "", "may be written by others"},
      {0777, "", "may be written by others"},
      {0757, "", "may be written by others"},
  };
  for (const Case& c : cases) {
    Tree t;
    mkdirs(t / "shared/store/rootfs");
    ASSERT_EQ(::chmod((t / "shared").c_str(), c.mode), 0);
    auto root = sys::InRoot::Open(t / "shared/store/rootfs");
    ASSERT_TRUE(root);
    auto lower = overlayLower(*root);
    if (c.err.empty()) {
      EXPECT_EQ(lower.value_or(""), t / "shared/store/rootfs") << std::oct << c.mode;
    } else {
      ASSERT_FALSE(lower) << std::oct << c.mode;
      EXPECT_EQ(lower.error().Message(), refusal + t / "shared" + " " + c.err);
    }
  }
  if (::geteuid() == 0) {
    Tree t;
    mkdirs(t / "theirs/rootfs");
    ASSERT_EQ(::chown((t / "theirs").c_str(), 4242, 4242), 0);
    auto root = sys::InRoot::Open(t / "theirs/rootfs");
    ASSERT_TRUE(root);
    EXPECT_EQ(overlayLower(*root).error().Message(), refusal + t / "theirs" + " belongs to uid 4242");
    // In a sticky directory, an entry of someone else's may be renamed by them.
    ASSERT_EQ(::chmod(t.path().c_str(), 01777), 0);
    auto sticky = sys::InRoot::Open(t / "theirs/rootfs");
    ASSERT_TRUE(sticky);
    EXPECT_EQ(overlayLower(*sticky).error().Message(), refusal + t.path() + " may be written by others");
  }
  // A root removed since it was opened has no path that leads to it.
  Tree t;
  mkdirs(t / "gone");
  auto gone = sys::InRoot::Open(t / "gone");
  ASSERT_TRUE(gone);
  ASSERT_EQ(::rmdir((t / "gone").c_str()), 0);
  EXPECT_FALSE(overlayLower(*gone));
}

}  // namespace
}  // namespace engine
