/*
 * Callers queue copies of bytes under job numbers, and one thread hashes them in queue order, with
 * a running SHA-256 per unfinished job so that jobs may interleave. A job goes through begin, add,
 * end and wait, which blocks until the end marker has been processed. One mutex guards the queue
 * and the finished digests.
 */
#include "image/hashwork.h"

#include <memory>

#include "image/digest.h"

namespace image {
namespace {

// What may wait in the queue before the thread that hands it work waits too.
constexpr std::size_t maxQueued = std::size_t{64} << 20;

}  // namespace

HashWork::HashWork() : thread_([this] { run(); }) {}

HashWork::~HashWork() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int HashWork::begin() {
  std::lock_guard lock(mu_);
  return next_++;
}

void HashWork::add(int job, const void* data, std::size_t size) {
  if (size == 0) return;
  std::unique_lock lock(mu_);
  // Tested before this piece counts: with 63 MiB queued, a 4 MiB piece still enters, making 67.
  changed_.wait(lock, [&] { return queued_ < maxQueued; });
  const auto* bytes = static_cast<const char*>(data);
  queue_.push_back({job, std::vector<char>(bytes, bytes + size), false});
  queued_ += size;
  lock.unlock();
  changed_.notify_all();
}

void HashWork::end(int job) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back({job, {}, true});
  }
  changed_.notify_all();
}

bool HashWork::ready(int job) {
  std::lock_guard lock(mu_);
  return done_.contains(job);
}

std::string HashWork::wait(int job) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return done_.contains(job); });
  // Taking the digest forgets the job, so each job can be waited for once.
  std::string digest = std::move(done_[job]);
  done_.erase(job);
  return digest;
}

void HashWork::run() {
  std::map<int, std::unique_ptr<Sha256>> open;
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Empty here means stop_ is set; pieces still queued at a stop are hashed first.
    if (queue_.empty()) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= piece.bytes.size();
    lock.unlock();
    changed_.notify_all();
    auto& sha = open[piece.job];
    // A job ended without bytes starts here too, and gets the digest of empty input.
    if (!sha) sha = std::make_unique<Sha256>();
    if (!piece.last) {
      sha->Update(piece.bytes.data(), piece.bytes.size());
      lock.lock();
      continue;
    }
    std::string digest = sha->Hex();
    open.erase(piece.job);
    lock.lock();
    done_[piece.job] = std::move(digest);
    changed_.notify_all();
  }
}

}  // namespace image
