// run --writable-tmpfs with the real bwrap: the command may write anywhere
// in the root, what it writes is gone when the sandbox ends, and the store
// (files that images share by hard links included) stays as it was. A host
// whose bwrap or kernel cannot mount the overlay ends such a run with one
// line that says which, and every other run works as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

using harness::Invocation;
using harness::Outcome;
using harness::TempDir;

namespace {

class WritableRoot : public harness::DemoStore {
 protected:
  void SetUp() override {
    DemoStore::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(harness::MakeDirs(t_ / "data"));
    harness::WriteFile(t_ / "data/f", "from the host\n");
    harness::WriteFile(rootfs() + "/etc/motd", "image\n");
  }
  std::string rootfs(const std::string& image = "demo") const { return images() + "/" + image + "/rootfs"; }
  Outcome run(std::vector<std::string> args) const { return Exec(inv(std::move(args))); }
  // The store with inodes, link counts and contents' sizes and times.
  std::string store() const {
    return harness::Tree(home(), {.changed = true, .target = true, .inode = true, .links = true});
  }
};

// Where bubblewrap has no overlay (0.8.0), the one line; every other run
// goes on as before.
TEST_F(WritableRoot, WithoutTheOverlayOneLine) {
  if (harness::BwrapHasOverlay()) GTEST_SKIP() << "this bwrap has the overlay";
  const std::string before = store();
  Outcome o = run({"--writable-tmpfs", "demo", "touch", "/x"});
  std::string version = harness::Run("bwrap", {"--version"}).out;
  if (version.starts_with("bubblewrap ")) version.erase(0, std::string("bubblewrap ").size());
  std::erase(version, '\n');
  EXPECT_EQ(o.err, "kestrune: --writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is " + version + "\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(store(), before);
  o = run({"-v", t_ / "data:/data", "demo", "cat", "/data/f", "/etc/motd"});
  EXPECT_EQ(o.out, "from the host\nimage\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

// Writes anywhere, binds and tmpfs mounts on top, the working directory in
// one of them; the next run sees the image as it was, the store is
// unchanged, and what went to the bind is on the host.
TEST_F(WritableRoot, WritesAreGoneAndTheStoreStays) {
  if (!harness::BwrapHasOverlay()) GTEST_SKIP() << "this bwrap has no overlay";
  const std::string before = store();
  const char* script =
      "echo changed > /etc/motd && mkdir -p /var/cache/app && echo cached > /var/cache/app/x && touch /new"
      " && rm /bin/true && echo bound > /data/g && echo scratch > s && pwd && cat /etc/motd /var/cache/app/x"
      " /deep/in/data/f && ls / | tr '\\n' ' ' && echo && [ ! -e /bin/true ] && echo removed";
  Outcome o = run({"--writable-tmpfs", "-v", t_ / "data:/data", "-v", t_ / "data:/deep/in/data:ro", "--tmpfs",
                   "/scratch", "-w", "/scratch/w", "demo", "sh", "-c", script});
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "/scratch/w\nchanged\ncached\nfrom the host\nbin data deep dev etc new proc root scratch tmp usr var \n"
            "removed\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(store(), before);
  EXPECT_EQ(harness::ReadFile(t_ / "data/g"), "bound\n");
  o = run({"--writable-tmpfs", "demo", "sh", "-c", "cat /etc/motd; ls /new /var 2>&1 | wc -l; ls /bin/true"});
  EXPECT_EQ(o.out, "image\n2\n/bin/true\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(store(), before);
  // Without the flag the root is read-only, as ever.
  o = run({"demo", "sh", "-c", "touch /etc/motd 2>&1 | grep -ci 'read-only file system'"});
  EXPECT_EQ(o.out, "1\n");
}

// Two images whose files are one file by hard links: a write in the one
// copies the file up, and the file, the other image and the store stay as
// they were, byte for byte and inode for inode.
TEST_F(WritableRoot, FilesSharedByHardLinksNeverChange) {
  if (!harness::BwrapHasOverlay()) GTEST_SKIP() << "this bwrap has no overlay";
  ASSERT_TRUE(harness::MakeImage(home(), "other"));
  harness::WriteFile(rootfs() + "/etc/shared", "pooled\n");
  ASSERT_TRUE(harness::Link(rootfs() + "/etc/shared", rootfs("other") + "/etc/shared"));
  ASSERT_TRUE(harness::Remove(rootfs("other") + "/bin/busybox"));
  ASSERT_TRUE(harness::Link(rootfs() + "/bin/busybox", rootfs("other") + "/bin/busybox"));
  struct stat shared;
  ASSERT_EQ(::stat((rootfs() + "/etc/shared").c_str(), &shared), 0);
  ASSERT_EQ(shared.st_nlink, 2u);
  const std::string before = store();
  Outcome o = run({"--writable-tmpfs", "demo", "sh", "-c",
                   "echo more >> /etc/shared && cat /etc/shared && echo new > /bin/busybox.txt && chmod 600 "
                   "/etc/shared && stat -c %a /etc/shared"});
  EXPECT_EQ(o.out, "pooled\nmore\n600\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(store(), before);
  struct stat after;
  ASSERT_EQ(::stat((images() + "/other/rootfs/etc/shared").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, shared.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, shared.st_mode & 07777);
  EXPECT_EQ(harness::ReadFile(images() + "/other/rootfs/etc/shared"), "pooled\n");
  o = run({"other", "cat", "/etc/shared"});
  EXPECT_EQ(o.out, "pooled\n");
  EXPECT_EQ(o.status, 0) << o.err;
}

// A path to the image that others could make lead elsewhere after it was
// judged is refused with one line, nothing made.
TEST_F(WritableRoot, APathOthersMayChangeIsRefused) {
  ASSERT_EQ(::chmod(t_.path().c_str(), 0777), 0);
  const std::string before = store();
  Outcome o = run({"--writable-tmpfs", "demo", "true"});
  EXPECT_EQ(o.err, "kestrune: --writable-tmpfs needs a path to the image that only you and root can change: " +
                       t_.path() + " may be written by others\n");
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(store(), before);
  ASSERT_EQ(::chmod(t_.path().c_str(), 0700), 0);
}

// A stand-in of a release older than the overlay, which refuses its option:
// kestrune's line. A stand-in of a newer one that fails all the same: its
// reason, carried.
TEST_F(WritableRoot, StandInBwraps) {
  std::string help = "printf '    %s\\n'";
  for (const char* option : {"--unshare-user",   "--unshare-pid", "--die-with-parent", "--uid",      "--gid",
                             "--ro-bind",        "--ro-bind-fd",  "--symlink",         "--bind",     "--dev-bind",
                             "--proc",           "--dev",         "--tmpfs",           "--dir",      "--remount-ro",
                             "--clearenv",       "--setenv",      "--chdir",           "--cap-drop", "--new-session",
                             "--json-status-fd", "--seccomp"})
    help += std::string(" ") + option;
  struct Case {
    std::string version, err;
  } cases[] = {
      {"bubblewrap 0.8.0", "kestrune: --writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is 0.8.0\n"},
      {"bubblewrap 0.4.1", "kestrune: --writable-tmpfs needs bubblewrap 0.9.0 or later; this bwrap is 0.4.1\n"},
      {"bubblewrap 0.12.0", "kestrune: the sandbox could not be set up: \"Unknown option --overlay-src\"\n"},
  };
  for (const Case& c : cases) {
    TempDir fake;
    harness::WriteFile(fake / "bwrap",
                       "#!/bin/sh\ncase $1 in --version) echo '" + c.version + "'; exit 0;; --help) " + help +
                           "; exit 0;; esac\nfor a; do [ \"$a\" = --overlay-src ] && { echo 'bwrap: Unknown option "
                           "--overlay-src' >&2; exit 1; }; done\nexit 1\n",
                       0755);
    Invocation i = inv({"--writable-tmpfs", "demo", "true"});
    i.env.path = harness::PathWith(fake.path());
    Outcome o = Exec(i);
    EXPECT_EQ(o.err, c.err) << c.version;
    EXPECT_EQ(o.status, 125) << c.version;
    EXPECT_EQ(o.out, "") << c.version;
  }
}

}  // namespace
