/*
 * Checks hostMountsFrom against real files in a temporary directory: which kinds of path add the
 * resolver mount, and where it lands in the list.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal.h"
#include "sys/tempdir_test.h"

namespace engine {
namespace {

class HostMounts : public ::testing::Test {
 protected:
  sys::TempDir tmp_;
  // Initialized from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.path();
};

TEST_F(HostMounts, OnlyARegularFileIsBound) {
  std::ofstream(dir_ + "/file") << "nameserver 192.0.2.1\n";
  ASSERT_EQ(::symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/nothing").c_str(), (dir_ + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir_ + "/dir").c_str(), 0755), 0);
  const std::vector<Mount> user = {{MountMode::Bind, "/a", "/etc/resolv.conf"}, {MountMode::Tmpfs, "", "/t"}};
  // The path passed in is only examined with stat; the mount's source is this fixed one in every
  // case.
  const Mount host{MountMode::RoBind, "/etc/resolv.conf", "/etc/resolv.conf"};
  struct Case {
    std::string path;
    // stat follows links, so "link" counts as the regular file it leads to, while "dangling" fails
    // like "missing".
    bool bound;
  } cases[] = {{"file", true}, {"link", true}, {"dangling", false}, {"dir", false}, {"missing", false}};
  for (const Case& c : cases) {
    auto got = hostMountsFrom(dir_ + "/" + c.path, user);
    std::vector<Mount> want = user;
    // The host's mount comes first, so the user's own mount at /etc/resolv.conf, made later,
    // covers it.
    if (c.bound) want.insert(want.begin(), host);
    EXPECT_EQ(got, want) << c.path;
  }
  EXPECT_THAT(hostMountsFrom(dir_ + "/missing", {}), ::testing::IsEmpty());
}

}  // namespace
}  // namespace engine
