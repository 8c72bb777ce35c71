/*
 * Tests the pseudo-terminal copy and the state restore on real kernel terminals. A pair from
 * openpty plays the user's terminal and is given recognisable settings first. The results are then
 * read back through tcgetattr, ioctl and read, not taken from the objects under test.
 */
#include "sys/terminal.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace sys {
namespace {

// A pseudo-terminal of the test's, standing for the user's terminal.
struct UserTerminal {
  UserTerminal() {
    // A new pseudo-terminal starts with a size of zero, so finding 33 by 101 on the copy proves
    // that it was carried over.
    struct winsize size = {33, 101, 0, 0};
    ok = ::openpty(&master, &slave, nullptr, nullptr, &size) == 0;
  }
  ~UserTerminal() {
    ::close(master);
    ::close(slave);
  }
  bool ok;
  int master = -1, slave = -1;
};

TEST(Pty, LooksLikeTheGivenTerminalAndPassesOutputUnchanged) {
  UserTerminal user;
  ASSERT_TRUE(user.ok);
  struct termios modes;
  ASSERT_EQ(::tcgetattr(user.slave, &modes), 0);
  // Echo is on and VINTR is Ctrl-C by default, so a slave that never received these modes would
  // fail the checks below.
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  modes.c_cc[VINTR] = 'x';
  ASSERT_EQ(::tcsetattr(user.slave, TCSANOW, &modes), 0);

  auto pty = OpenPtyLike(user.slave);
  ASSERT_TRUE(pty) << pty.error().Message();
  EXPECT_TRUE(IsTerminal(pty->slave.get()));
  EXPECT_FALSE(SameTerminal(pty->slave.get(), user.slave));
  struct termios got;
  ASSERT_EQ(::tcgetattr(pty->slave.get(), &got), 0);
  EXPECT_EQ(got.c_lflag, modes.c_lflag);
  EXPECT_EQ(got.c_cc[VINTR], 'x');
  EXPECT_EQ(got.c_oflag & OPOST, 0U);
  struct winsize size {};
  ASSERT_EQ(::ioctl(pty->slave.get(), TIOCGWINSZ, &size), 0);
  EXPECT_EQ(size.ws_row, 33);
  EXPECT_EQ(size.ws_col, 101);

  // No carriage return is added: the user's terminal adds its own.
  ASSERT_EQ(::write(pty->slave.get(), "a\nb\r\n", 5), 5);
  char buf[16];
  ssize_t n = ::read(pty->master.get(), buf, sizeof buf);
  // A failed read gives -1, which becomes an empty string here instead of a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "a\nb\r\n");
  // The master end never blocks.
  EXPECT_EQ(::read(pty->master.get(), buf, sizeof buf), -1);
  // The slave must still be open at this point: with it closed, the master would report EIO.
  EXPECT_EQ(errno, EAGAIN);
}

TEST(TerminalState, PutsBackChangedModes) {
  UserTerminal user;
  ASSERT_TRUE(user.ok);
  struct termios before, changed, after;
  ASSERT_EQ(::tcgetattr(user.slave, &before), 0);
  // Built before the change, because the constructor records the modes. This is not the test's
  // controlling terminal, so tcgetpgrp fails and Restore handles the modes alone.
  TerminalState state(user.slave);
  changed = before;
  changed.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Flipping the bit makes the flags differ whichever way it was set.
  changed.c_iflag ^= ICRNL;
  ASSERT_EQ(::tcsetattr(user.slave, TCSANOW, &changed), 0);
  state.Restore();
  ASSERT_EQ(::tcgetattr(user.slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

}  // namespace
}  // namespace sys
