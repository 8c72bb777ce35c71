/*
 * Checks the form of digests and writes a finished SHA-256 hash in that form.
 */
#include "image/digest.h"

#include <algorithm>

#include "sys/text.h"

namespace image {

bool isSha256Digest(std::string_view digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return false;
  return std::ranges::all_of(digestHex(digest),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string Sha256::Digest() {
  uint8_t raw[SHA256_DIGEST_SIZE];
  // nettle starts the context afresh here, so a later Update begins a new hash.
  sha256_digest(&ctx_, sizeof raw, raw);
  std::string out = "sha256:";
  for (uint8_t b : raw) sys::AppendHex(out, b, 2);
  return out;
}

}  // namespace image
