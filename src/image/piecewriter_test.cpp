// A stream put out in pieces: the sink gets it whole, in pieces of 1 MiB
// but for the last, whether it came copied or read into the writer's room,
// and the digest is the stream's.
#include "image/piecewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace image {
namespace {

TEST(PieceWriter, TheSinkGetsTheWholeStreamInPiecesOfOneMebibyte) {
  constexpr size_t mib = 1 << 20;
  for (size_t size : {size_t{0}, size_t{1000}, 2 * mib, 5 * mib + 12345}) {
    SCOPED_TRACE(size);
    std::mt19937 noise(static_cast<unsigned>(size));
    std::string stream(size, '\0');
    for (char& c : stream) c = static_cast<char>(noise());
    std::string got;
    std::vector<size_t> pieces;
    const PieceWriter::Sink sink = [&](std::string_view piece) -> sys::Status {
      got.append(piece);
      pieces.push_back(piece.size());
      return {};
    };
    PieceWriter w(sink);
    // Copied in odd lengths and read into the room, by turns.
    for (size_t at = 0, turn = 0; at < size; ++turn) {
      size_t n = std::min<size_t>(size - at, 1 + noise() % 300000);
      if (turn % 2 == 0) {
        ASSERT_TRUE(w.Put(std::string_view(stream).substr(at, n)));
      } else {
        const std::span<char> room = w.Room();
        n = std::min(n, room.size());
        std::copy_n(stream.data() + at, n, room.data());
        ASSERT_TRUE(w.Filled(n));
      }
      at += n;
    }
    auto digest = w.Close();
    ASSERT_TRUE(digest.has_value()) << digest.error().Message();
    Sha256 want;
    want.Update(stream);
    EXPECT_EQ(*digest, want.Digest());
    EXPECT_TRUE(got == stream);
    for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i], mib) << "piece " << i;
  }
}

}  // namespace
}  // namespace image
