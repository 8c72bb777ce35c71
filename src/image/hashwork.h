// Hashing beside the unpacking: a thread of its own computes the SHA-256 of
// each piece of work it is handed (a layer's stream, each file's content)
// from copies of the bytes, so that the thread that writes the files never
// waits for a hash it does not need yet.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace image {

class HashWork {
 public:
  HashWork();
  ~HashWork();
  HashWork(const HashWork&) = delete;
  HashWork& operator=(const HashWork&) = delete;

  // A new piece of work; its hash is the SHA-256 of what `add` hands it.
  int begin();
  void add(int job, const void* data, std::size_t size);
  void end(int job);
  // The hex digest of a job that ended, once the thread is done with it.
  bool ready(int job);
  std::string wait(int job);

 private:
  struct Piece {
    int job;
    std::vector<char> bytes;
    bool last;
  };
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::size_t queued_ = 0;  // bytes
  std::map<int, std::string> done_;
  int next_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace image
