// The small things on disk that the tests need: busybox root filesystems,
// archives, stores with an image, users, the isolation probe; and what the
// host can do (a sandbox of the real bwrap). Plain file work is files.h's.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/files.h"
#include "sys/tempdir_test.h"

namespace harness {

// A fresh directory, removed at destruction.
using TempDir = sys::TempDir;

// Whether the images directory `images` holds a staging directory (NAME.tmp).
bool AnyStaging(const std::string& images);
// The lines of standard error that begin an error of kestrune's.
int ErrorLines(const std::string& err);

// scripts/busybox-rootfs.sh: $KESTRUNE_ROOTFS_SCRIPT, else this tree's.
std::string RootfsScript();
// A minimal root filesystem from busybox-static at `dir` (RootfsScript): /bin
// with busybox and its applet links, /etc, /usr. Returns false when busybox
// is missing.
bool MakeBusyboxRootfs(const std::string& dir);
// MakeBusyboxRootfs at `dir`, and the tree packed as the plain tar `archive`.
bool MakeBusyboxArchive(const std::string& dir, const std::string& archive);
// tar OPTIONS -cf ARCHIVE -C DIR MEMBERS: `dir`'s whole tree by default;
// OPTIONS such as --zstd or --gzip compress it.
::testing::AssertionResult PackTar(const std::string& dir, const std::string& archive,
                                   const std::vector<std::string>& members = {"."},
                                   const std::vector<std::string>& options = {});
// A store at `home` holding `name` with a busybox root filesystem, built
// directly (no load), for tests of run.
bool MakeImage(const std::string& home, const std::string& name);

// Root only: the user `name`, made (with a home directory) when missing.
bool EnsureUser(const std::string& name);
// A copy of the binary under test as `path`, which every user may run: for
// tests that run it as another user, who may not reach the build tree.
bool CopyBinary(const std::string& path);

// The probe of tests/probes/isolation_probe.c, built statically once per
// test run ($KESTRUNE_PROBE_SOURCE names the source when the tree cannot be
// read). Empty when it cannot be built.
std::string IsolationProbe();

// True when the real bwrap can make a user namespace here.
bool BwrapWorks();
// True when the bwrap on PATH has --tmp-overlay (bubblewrap 0.9.0 and later).
bool BwrapHasOverlay();

// True when the bwrap on PATH has the overlay of a writable root (its
// --help lists --tmp-overlay, which bubblewrap 0.9.0 added).
bool BwrapHasOverlay();

// Moves this test's process into a mount namespace of its own, whose mounts
// nothing else sees: a sandbox that another test starts at the same time
// binds the host's root recursively and fails when a mount below it goes
// while it copies them. False when that is not possible here.
bool OwnMountNamespace();

}  // namespace harness
