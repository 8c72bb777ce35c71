#include "sys/openat2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "sys/error.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace sys {
namespace {

// The kernel answers a confined lookup through ".." with EAGAIN whenever a
// rename anywhere on the system lands during it; here one thread renames as
// fast as it can while lookups of the kinds the callers make run, and none
// of them may fail. Each kind runs until it has overlapped many renames, so
// a busy machine that starves the renaming thread only makes it take longer.
TEST(OpenAt2, ConfinedLookupsThroughDotDotSurviveRenamesElsewhere) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp / "d"));
  ASSERT_TRUE(WriteFile(tmp / "f", "f\n"));
  ASSERT_TRUE(WriteFile(tmp / "a", ""));
  Fd root(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  std::atomic<bool> stop = false;
  std::atomic<long> renames = 0;
  std::thread renamer([&] {
    const std::string a = tmp / "a", b = tmp / "b";
    while (!stop) {
      if (std::rename(a.c_str(), b.c_str()) == 0 && std::rename(b.c_str(), a.c_str()) == 0) renames += 2;
    }
  });

  struct Kind {
    const char* label;
    std::uint64_t resolve;
  } kinds[] = {
      {"in root", RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS},
      {"beneath", RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS},
  };
  constexpr long lookups = 5000;
  for (const Kind& k : kinds) {
    long failed = 0;
    int firstErrno = 0;
    const long renamesBefore = renames;
    for (long i = 0; i < lookups || renames - renamesBefore < lookups; ++i) {
      Fd fd = OpenAt2(root.get(), "d/../d/../f", O_RDONLY, k.resolve);
      if (fd) continue;
      if (failed++ == 0) firstErrno = errno;
    }
    EXPECT_EQ(failed, 0) << k.label << ": first failure: " << Reason(firstErrno);
  }
  stop = true;
  renamer.join();
}

}  // namespace
}  // namespace sys
