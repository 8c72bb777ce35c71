// Runs the built kestrune binary the way a user or a build script would, and
// builds the small fixtures (root filesystems, archives) the tests need.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sys/tempdir_test.h"

namespace harness {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status as a shell sees it (signals: 128+N)
};

// The binary under test: $KESTRUNE_BIN, else the one this tree built.
std::string Binary();
// scripts/busybox-rootfs.sh: $KESTRUNE_ROOTFS_SCRIPT, else this tree's.
std::string RootfsScript();

// A fresh directory, removed at destruction.
using TempDir = sys::TempDir;

// The environment of one invocation. Variables not listed are unset, except
// that PATH defaults to the test's own PATH when `path` is not given.
struct Env {
  std::map<std::string, std::string> vars;
  std::optional<std::string> path;
};

struct Invocation {
  std::vector<std::string> args;
  Env env;
  std::string cwd;    // empty: inherit
  std::string stdin;  // fed to the child's standard input
};

// Runs the binary (or `program` when given), in a session of its own without
// a controlling terminal, and collects both streams and the status.
Outcome Exec(const Invocation& inv, const std::string& program = "");
// kestrune ARGS with the test's own environment.
Outcome Exec(const std::vector<std::string>& args);
// Shorthand: kestrune ARGS with KESTRUNE_HOME=home (and HOME=home/..).
Outcome Kestrune(const std::vector<std::string>& args, const std::string& home);

// Runs a shell command line in the test's environment; returns its status.
int Sh(const std::string& script);
// Like Sh, returning standard output.
std::string ShOut(const std::string& script);
// `s` in single quotes, for the test's own paths and scripts in a shell command line.
std::string Q(const std::string& s);
// The test's PATH with `dir` first: for stand-ins of the host's programs.
std::string PathWith(const std::string& dir);
// Whether the process whose ID the file `pidFile` holds (a line, as `echo
// $$` writes it) is gone, or goes within five seconds.
bool EndsSoon(const std::string& pidFile);

void WriteFile(const std::string& path, const std::string& data, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

// A minimal root filesystem from busybox-static at `dir` (RootfsScript): /bin
// with busybox and its applet links, /etc, /usr. Returns false when busybox
// is missing.
bool MakeBusyboxRootfs(const std::string& dir);
// A store at `home` holding `name` with a busybox root filesystem, built
// directly (no load), for tests of run.
bool MakeImage(const std::string& home, const std::string& name);

// Root only: kestrune (`program` when given, which `user` must be able to
// run) as `user`, through runuser, with the variables of `inv.env` alone
// and the file-creation mask `umask`. Empty `err` and status -1 when there
// is no runuser.
Outcome ExecAs(const std::string& user, const std::string& umask, const Invocation& inv,
               const std::string& program = "");

// True when the real bwrap can make a user namespace here.
bool BwrapWorks();

// A named pipe through which a test and a process it started wait for each
// other, without sleeps: the process writes a line when it has got somewhere
// (`echo up > FIFO`), or reads one to go on (`read x < FIFO`). The test holds
// the pipe open for reading and writing, so neither side's open blocks and
// nothing written is lost before the other side opens it.
class Fifo {
 public:
  explicit Fifo(std::string path);
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;
  const std::string& path() const { return path_; }
  // The next line written into the pipe, without its line feed; nullopt when
  // none arrives within `seconds`.
  std::optional<std::string> ReadLine(int seconds = 60);
  void Send(const std::string& line);

 private:
  std::string path_;
  int fd_ = -1;
  std::string pending_;
};

// The probe of tests/probes/isolation_probe.c, built statically once per
// test run ($KESTRUNE_PROBE_SOURCE names the source when the tree cannot be
// read). Empty when it cannot be built.
std::string IsolationProbe();

// A program on a new pseudo-terminal, as at a user's shell: the terminal is
// the controlling terminal of a session of its own and the program's three
// standard streams, and the program starts with every signal at its default,
// whatever the test runner ignores. The test types into it and reads what it shows.
class Terminal {
 public:
  // `raw`: no line editing and no echo, so that every byte that reaches the
  // terminal's input can be counted; signals from keys still work.
  Terminal(const std::vector<std::string>& argv, const Env& env, bool raw = false);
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
