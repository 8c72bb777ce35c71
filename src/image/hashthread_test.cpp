// The stream hashed on a thread of its own: the digest of what was handed
// over, in order, from memory the producer reuses as soon as Wait lets it;
// a failed piece ends the stream, and the next stream starts afresh.
#include "image/hashthread.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace image {
namespace {

std::string sha256(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  return h.Digest();
}

// Three buffers taking turns, each refilled as soon as Wait lets it, as
// the tar writer does: a buffer refilled too early changes the digest.
TEST(HashThread, BuffersReusedAsWaitAllowsGiveTheDigestOfTheStream) {
  HashThread hash;
  std::mt19937 noise(7);
  std::array<std::vector<char>, 3> buffers;
  std::string stream;
  for (int round = 0; round < 2; ++round) {
    stream.clear();
    for (int i = 0; i < 60; ++i) {
      std::vector<char>& b = buffers[static_cast<size_t>(i) % buffers.size()];
      hash.Wait(buffers.size() - 1);
      b.resize(1000 + noise() % 70000);
      for (char& c : b) c = static_cast<char>(noise());
      stream.append(b.data(), b.size());
      ASSERT_TRUE(hash.Add(std::string_view(b.data(), b.size())));
    }
    // Each Digest ends one stream: the second round's is its own.
    auto digest = hash.Digest();
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    EXPECT_EQ(*digest, sha256(stream)) << "round " << round;
  }
}

TEST(HashThread, AFailedPieceEndsTheStreamAndTellsWhy) {
  HashThread hash;
  int after = 0;
  auto counted = [&](Sha256&) -> sys::Status {
    ++after;
    return {};
  };
  ASSERT_TRUE(hash.Add("before"));
  ASSERT_TRUE(hash.Add([](Sha256&) -> sys::Status { return sys::Fail(sys::Error("read x: input/output error")); }));
  (void)hash.Add(counted);  // queued before the failure is known, or refused after
  hash.Wait(0);
  ASSERT_FALSE(hash.Failure());
  EXPECT_EQ(hash.Failure().error().Message(), "read x: input/output error");
  EXPECT_FALSE(hash.Add(counted));
  auto digest = hash.Digest();
  ASSERT_FALSE(digest.has_value());
  EXPECT_EQ(digest.error().Message(), "read x: input/output error");
  EXPECT_EQ(after, 0);
  // The next stream is hashed as any.
  ASSERT_TRUE(hash.Add("next"));
  EXPECT_EQ(hash.Digest().value_or(""), sha256("next"));
}

}  // namespace
}  // namespace image
