// Waiting for the processes a test started, without sleeps that guess.
#pragma once

#include <optional>
#include <string>

namespace harness {

// Whether the process whose ID the file `pidFile` holds (a line, as `echo
// $$` writes it) is gone, or goes within five seconds.
bool EndsSoon(const std::string& pidFile);

// A named pipe through which a test and a process it started wait for each
// other: the process writes a line when it has got somewhere (`echo up >
// FIFO`), or reads one to go on (`read x < FIFO`). The test holds the pipe
// open for reading and writing, so neither side's open blocks and nothing
// written is lost before the other side opens it.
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

}  // namespace harness
