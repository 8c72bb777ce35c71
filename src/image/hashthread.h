// The SHA-256 of a stream computed on a thread of its own, beside the thread
// that makes the stream: that one hands each piece over as it has it and
// goes on with the next, so that the hashing costs it no time of its own.
// It waits only for the digest, and before it reuses memory that a piece
// still to be hashed lies in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "image/digest.h"
#include "sys/error.h"

namespace image {

class HashThread {
 public:
  // Puts the next piece of the stream into the hash. A piece that fails
  // ends the stream: what comes after it is passed over.
  using Piece = std::function<sys::Status(Sha256& hash)>;

  HashThread();
  // Pieces not yet begun are dropped; the one being hashed is finished.
  ~HashThread();
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;

  // `bytes` are hashed in place: they must stay as they are until Wait says
  // their piece is done. Both return the failure of an earlier piece, if
  // one failed.
  sys::Status Add(std::string_view bytes);
  sys::Status Add(Piece piece);
  // Waits until at most `left` of the pieces handed over are still to be
  // hashed (or being hashed); they are done in order.
  void Wait(std::size_t left);
  // The failure of a piece that failed, if one did.
  sys::Status Failure();
  // Waits for every piece: "sha256:HEX" of the stream, or the failure of
  // the piece that failed. The next piece begins a new stream.
  sys::Result<std::string> Digest();

 private:
  void hashNext(std::unique_lock<std::mutex>& lock);
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::size_t pending_ = 0;  // in the queue or being hashed
  bool stop_ = false;
  sys::Status failed_;
  Sha256 hash_;  // the thread's while pieces are pending
  // None when none could be started: the pieces are then hashed by the
  // thread that waits for them.
  std::thread thread_;
};

}  // namespace image
