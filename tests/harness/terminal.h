// Programs on a real pseudo-terminal, as at a user's shell.
#pragma once

#include <string>
#include <vector>

#include "harness/exec.h"

namespace harness {

struct TerminalOptions {
  // No line editing and no echo, so that every byte that reaches the
  // terminal's input can be counted; signals from keys still work.
  bool raw = false;
  unsigned short columns = 0;  // the terminal's width, as stty cols sets it; 0: the new terminal's
  std::string errorFile = "";  // the program's standard error, instead of the terminal
};

// A program on a new pseudo-terminal, as at a user's shell: the terminal is
// the controlling terminal of a session of its own and the program's three
// standard streams, and the program starts with every signal at its default,
// whatever the test runner ignores. The test types into it and reads what it shows.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const Env& env, const TerminalOptions& options);
  Terminal(const std::vector<std::string>& argv, const Env& env, bool raw = false)
      : Terminal(argv, env, TerminalOptions{.raw = raw}) {}
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void Type(const std::string& keys);
  void Interrupt();  // the terminal's interrupt character, as Ctrl-C sends it
  // Reads until `marker` is in the output (line ends as "\n"); false when
  // the program ended first or nothing came for a long while.
  bool WaitFor(const std::string& marker);
  // Waits for the program to end and returns its status as a shell sees it.
  int Wait();
  const std::string& Output() const { return output_; }
  // Every byte the terminal showed, carriage returns included (a line feed
  // shows as "\r\n"), for output that draws over itself.
  const std::string& Shown() const { return shown_; }
  // Waits until no process holds the terminal any more (not for a raw one,
  // which the test itself holds); false when one still does.
  bool WaitClosed();
  // Bytes waiting in a raw terminal's input queue, unread by anyone.
  int PendingInput() const;
  // What a program could leave spoiled on a raw terminal, as one text:
  // its line discipline, whether it is exclusive, its foreground process
  // group and its modes.
  std::string State() const;
  int Pid() const { return pid_; }

 private:
  bool readSome(int timeoutMs);
  bool closed_ = false;
  char interrupt_ = '\x03';
  int master_ = -1, slave_ = -1, pidfd_ = -1;
  int pid_ = -1;
  int status_ = -1;
  std::string output_, shown_;
};

}  // namespace harness
