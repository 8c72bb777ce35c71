#include "image/pooler.h"

#include <unistd.h>

#include <cerrno>

#include "image/digest.h"

namespace image {
namespace {

// Files handed over and not yet pooled: each holds a descriptor.
constexpr std::size_t maxInFlight = 128;
// How many files wake a thread that sleeps.
constexpr std::size_t wakeAt = 32;

}  // namespace

Pooler::Pooler(Pool& pool) : pool_(pool), thread_([this] { run(); }) {}

Pooler::~Pooler() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    todo_.clear();
  }
  work_.notify_all();
  thread_.join();
}

void Pooler::add(sys::Fd fd, std::shared_ptr<const sys::Fd> dir, std::string name, FileKey key,
                 std::optional<std::size_t> slot) {
  std::unique_lock lock(mu_);
  if (inFlight_ >= maxInFlight) {
    work_.notify_one();
    waiting_ = true;
    room_.wait(lock, [&] { return inFlight_ < maxInFlight; });
    waiting_ = false;
  }
  todo_.push_back(Job{std::move(fd), std::move(dir), std::move(name), std::move(key), slot});
  ++inFlight_;
  // Woken only when it sleeps and some work waits: a signal for every file
  // would cost more than the file's hash.
  const bool wake = workerWaits_ && todo_.size() >= wakeAt;
  lock.unlock();
  if (wake) work_.notify_one();
}

void Pooler::run() {
  std::vector<char> buf(1 << 20);
  std::unique_lock lock(mu_);
  for (;;) {
    if (todo_.empty()) {
      if (stop_) return;
      workerWaits_ = true;
      work_.wait(lock, [&] { return stop_ || !todo_.empty(); });
      workerWaits_ = false;
      continue;
    }
    Job job = std::move(todo_.front());
    todo_.pop_front();
    lock.unlock();

    Sha256 sha;
    bool read = true;
    for (off_t at = 0;;) {
      ssize_t n = ::pread(job.fd.get(), buf.data(), buf.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read = false;
      if (n <= 0) break;
      sha.Update(buf.data(), static_cast<size_t>(n));
      at += n;
    }
    Done done{job.slot, "", false};
    if (read) {
      job.key.hash = sha.Hex();
      done.hash = job.key.hash;
      switch (pool_.link(job.fd.get(), job.key)) {
        case Pool::Linked::New: done.pooled = true; break;
        case Pool::Linked::Exists: job.exists = true; break;
        case Pool::Linked::Copy: break;
      }
    }

    lock.lock();
    if (job.exists) {
      taken_.push_back(std::move(job));
    } else {
      done_.push_back(std::move(done));
      job.fd.reset();
    }
    --inFlight_;
    if (waiting_) room_.notify_one();
  }
}

sys::Result<std::vector<Pooler::Done>> Pooler::finish() {
  std::unique_lock lock(mu_);
  waiting_ = true;
  if (workerWaits_) work_.notify_one();
  room_.wait(lock, [&] { return inFlight_ == 0; });
  waiting_ = false;
  std::vector<Job> taken = std::move(taken_);
  std::vector<Done> done = std::move(done_);
  taken_.clear();
  done_.clear();
  lock.unlock();
  // The image's names are changed here, by the thread that unpacks: nothing
  // else of the tree changes meanwhile.
  for (Job& job : taken)
    done.push_back(Done{job.slot, job.key.hash, pool_.giveWay(job.fd.get(), job.key, job.dir->get(), job.name)});
  return done;
}

}  // namespace image
