// Content digests of image blobs: "sha256:" and 64 lower-case hex digits.
// A digest names the blob's file in an image layout, so a digest of any
// other shape is refused before it can become part of a path.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace image {

// True for "sha256:" followed by exactly 64 lower-case hex digits.
bool isSha256Digest(std::string_view digest);

// The hex part of a digest that isSha256Digest accepts.
inline std::string_view digestHex(std::string_view digest) { return digest.substr(7); }

class Sha256 {
 public:
  Sha256() { sha256_init(&ctx_); }
  void Update(const void* data, size_t size) { sha256_update(&ctx_, size, static_cast<const uint8_t*>(data)); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  // "sha256:HEX" of everything passed so far.
  std::string Digest();
  // The same without "sha256:".
  std::string Hex() { return Digest().substr(7); }

 private:
  sha256_ctx ctx_;
};

}  // namespace image
