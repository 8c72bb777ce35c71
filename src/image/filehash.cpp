// Hashing an archive beside the tar that unpacks it: a thread of its own
// reads the same file, so the digest costs no time of the load's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "image/digest.h"
#include "image/filehash.h"
#include "sys/fd.h"

namespace image {

struct Hasher::State {
  Sha256 sha;
  std::uint64_t size = 0;
};

Hasher::Hasher() : s_(std::make_unique<State>()) {}
Hasher::~Hasher() = default;
void Hasher::Update(const void* data, std::size_t size) {
  s_->sha.Update(data, size);
  s_->size += size;
}
std::uint64_t Hasher::Size() const { return s_->size; }
std::string Hasher::Digest() { return s_->sha.Digest(); }

FileHasher::FileHasher(const std::string& path) {
  thread_ = std::thread([this, path] {
    sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    Sha256 sha;
    std::vector<char> buf(1 << 20);
    bool whole = false;
    std::uint64_t size = 0;
    while (fd && !stop_.load()) {
      ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        whole = n == 0;
        break;
      }
      sha.Update(buf.data(), static_cast<size_t>(n));
      size += static_cast<std::uint64_t>(n);
    }
    if (whole) {
      digest_ = sha.Digest();
      size_ = size;
    }
    ready_.store(true);
  });
}

FileHasher::~FileHasher() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> FileHasher::Wait() {
  if (thread_.joinable()) thread_.join();
  return digest_;
}

}  // namespace image
