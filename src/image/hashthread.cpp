#include "image/hashthread.h"

#include <system_error>
#include <utility>

namespace image {

HashThread::HashThread() {
  // nettle picks its code for the CPU at its first hash (digest.h's
  // library has no start-up constructor): here, before two threads could
  // both do it at once.
  (void)Sha256().Digest();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: the pieces are hashed when they are waited for.
  }
}

HashThread::~HashThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

sys::Status HashThread::Add(std::string_view bytes) {
  return Add([bytes](Sha256& hash) -> sys::Status {
    hash.Update(bytes);
    return {};
  });
}

sys::Status HashThread::Add(Piece piece) {
  {
    std::lock_guard lock(mu_);
    if (!failed_) return failed_;
    queue_.push_back(std::move(piece));
    ++pending_;
  }
  changed_.notify_all();
  return {};
}

void HashThread::Wait(std::size_t left) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable())
    while (pending_ > left) hashNext(lock);
  changed_.wait(lock, [&] { return pending_ <= left; });
}

sys::Status HashThread::Failure() {
  std::lock_guard lock(mu_);
  return failed_;
}

sys::Result<std::string> HashThread::Digest() {
  Wait(0);
  std::lock_guard lock(mu_);
  // Nothing is pending: the thread leaves the hash alone.
  sys::Status failed = std::exchange(failed_, sys::Status());
  Sha256 hash = std::exchange(hash_, Sha256());
  if (!failed) return sys::Fail(failed.error());
  return hash.Digest();
}

// Hashes the first piece of the queue, which is not empty, with `lock`
// held on mu_ as it comes and goes.
void HashThread::hashNext(std::unique_lock<std::mutex>& lock) {
  Piece piece = std::move(queue_.front());
  queue_.pop_front();
  const bool hashing = static_cast<bool>(failed_);
  lock.unlock();
  sys::Status done = hashing ? piece(hash_) : sys::Status();
  lock.lock();
  if (!done) failed_ = std::move(done);
  --pending_;
  changed_.notify_all();
}

void HashThread::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    hashNext(lock);
  }
}

}  // namespace image
