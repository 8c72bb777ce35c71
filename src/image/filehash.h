// Hashing what a load reads: what is handed over (standard input, as it is
// fed to tar), and a file, read beside the tar that unpacks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace image {

// The SHA-256 of what is handed to it ("sha256:HEX").
class Hasher {
 public:
  Hasher();
  ~Hasher();
  void Update(const void* data, std::size_t size);
  std::string Digest();
  std::uint64_t Size() const;  // of what it was handed

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The SHA-256 of the file at `path`, read by a thread of its own from the
// start; nullopt when it could not be read to its end.
class FileHasher {
 public:
  explicit FileHasher(const std::string& path);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;
  // Whether Wait would return at once.
  bool Ready() const { return ready_.load(); }
  std::optional<std::string> Wait();
  // After Wait: how many bytes it read.
  std::uint64_t Size() const { return size_; }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::optional<std::string> digest_;
  std::uint64_t size_ = 0;
  std::thread thread_;
};

}  // namespace image
