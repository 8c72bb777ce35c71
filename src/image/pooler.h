// Pooling the new files of a layer beside their unpacking: a thread of its
// own reads each file back from its descriptor (from the page cache, where
// it was just written), hashes it and links it to its pool name, while the
// thread that unpacks goes on with the next entries. The files stay open
// until then, so the pool gets the very inodes the layer made.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image/pool.h"
#include "sys/error.h"
#include "sys/fd.h"

namespace image {

class Pooler {
 public:
  explicit Pooler(Pool& pool);
  ~Pooler();
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  // A new file, `fd` (open for reading), at `name` of `dir`, whose key
  // lacks only its hash; `slot` is its content's piece in a split, if any.
  void add(sys::Fd fd, std::shared_ptr<const sys::Fd> dir, std::string name, FileKey key,
           std::optional<std::size_t> slot);

  // What became of one file.
  struct Done {
    std::optional<std::size_t> slot;
    std::string hash;
    bool pooled;  // its content is in the pool
  };
  // Waits for every file handed over; then the image's names of those whose
  // content the pool had already are made links to the pool's file.
  sys::Result<std::vector<Done>> finish();

 private:
  struct Job {
    sys::Fd fd;
    std::shared_ptr<const sys::Fd> dir;
    std::string name;
    FileKey key;
    std::optional<std::size_t> slot;
    bool exists = false;  // the pool has the key: the image's name is to give way
  };
  void run();

  Pool& pool_;
  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Job> todo_;
  std::vector<Job> taken_;  // whose name is to give way, done by finish
  std::vector<Done> done_;
  std::size_t inFlight_ = 0;
  bool stop_ = false;
  bool workerWaits_ = false;
  bool waiting_ = false;
  std::optional<sys::Error> failure_;
  std::thread thread_;
};

}  // namespace image
