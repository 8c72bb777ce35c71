#include "sys/fdinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/proc.h"
#include "sys/tempdir_test.h"

namespace sys {
namespace {

// A shell that has read 3000 bytes of a file, directly or in a subshell it
// started, and waits until the test closes its input.
class Reader {
 public:
  Reader(const std::string& file, const std::string& script) {
    Fd inRead, outWrite;
    EXPECT_TRUE(Pipe(&inRead, &in_));
    EXPECT_TRUE(Pipe(&out_, &outWrite));
    auto pid = Spawn({"/bin/sh", "-c", script, "sh", file}, Stdio{inRead.get(), outWrite.get(), -1});
    EXPECT_TRUE(pid);
    pid_ = pid.value_or(-1);
    // Only the shell holds these now: if it ends early, the read below
    // sees the end of its output instead of waiting for ever.
    inRead.reset();
    outWrite.reset();
    char c = 0;
    EXPECT_EQ(::read(out_.get(), &c, 1), 1) << "the reader never got there";
  }
  ~Reader() {
    in_.reset();
    if (pid_ > 0) (void)Wait(pid_);
  }
  pid_t pid() const { return pid_; }

 private:
  Fd in_, out_;
  pid_t pid_ = -1;
};

TEST(ReadOffset, FoundInTheProcessOrItsDescendants) {
  TempDir dir;
  const std::string file = dir / "data", other = dir / "other";
  ASSERT_TRUE(WriteFile(file, std::string(10000, 'x')));
  ASSERT_TRUE(WriteFile(other, "y"));
  auto st = Stat(file), otherSt = Stat(other);
  ASSERT_TRUE(st && otherSt);

  const std::string readSome = "exec 5<\"$1\"; dd bs=1000 count=3 <&5 >/dev/null 2>&1; echo; read x";
  {
    Reader direct(file, readSome);
    EXPECT_EQ(ReadOffset(direct.pid(), *st), 3000u);
    EXPECT_EQ(ReadOffset(direct.pid(), *otherSt), std::nullopt);
  }
  {
    // As tar's decompressor: a process that the one we started started.
    // (An asynchronous list reads the null device unless told otherwise.)
    Reader below(file, "exec 3<&0; (exec <&3; " + readSome + ") & wait");
    EXPECT_EQ(ReadOffset(below.pid(), *st), 3000u);
  }
  EXPECT_EQ(ReadOffset(::getpid(), *st), std::nullopt) << "the readers have ended";
}

}  // namespace
}  // namespace sys
