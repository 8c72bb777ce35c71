// A blob that another writer writes straight into the archive file, read
// back for its digest while it grows: the archive holds it under that
// digest, and a blob never ended holds nothing up.
#include "image/ociarchive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "sys/fd.h"
#include "sys/fs.h"
#include "sys/tempdir_test.h"

namespace image {
namespace {

// The regular members of the tar file at `path`, by name.
std::map<std::string, std::string> members(const std::string& path) {
  std::map<std::string, std::string> found;
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  struct archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content(static_cast<size_t>(archive_entry_size(e)), '\0');
    EXPECT_EQ(archive_read_data(a, content.data(), content.size()), static_cast<la_ssize_t>(content.size()));
    found[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return found;
}

// Writes `pieces` pieces of noise at the offset of `fd`, with pauses
// between them, as a compressor does; returns what it wrote.
std::string writeAsAnotherWriter(int fd, int pieces) {
  std::mt19937 noise(3);
  std::string written;
  for (int i = 0; i < pieces; ++i) {
    std::string piece(1 + noise() % 300000, '\0');
    for (char& c : piece) c = static_cast<char>(noise());
    EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    written += piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(noise() % 4));
  }
  return written;
}

TEST(OciArchiveWriter, ABlobOfAnotherWriterIsReadBackAsItGrows) {
  sys::TempDir t;
  const std::string path = t / "a.tar";
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed);
    sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    std::string blob;
    {
      OciArchiveWriter archive(ArchiveFile{fd.get(), path, flushed});
      ASSERT_TRUE(archive.Begin());
      ASSERT_TRUE(archive.StartBlob());
      std::thread other([&] { blob = writeAsAnotherWriter(fd.get(), 40); });
      other.join();
      ASSERT_TRUE(archive.BlobFailure());
      auto ref = archive.EndBlob();
      ASSERT_TRUE(ref.has_value()) << ref.error().Message();
      Sha256 want;
      want.Update(blob);
      EXPECT_EQ(ref->digest, want.Digest());
      EXPECT_EQ(ref->size, static_cast<std::int64_t>(blob.size()));
      ASSERT_TRUE(archive.Finish("{}"));
      EXPECT_EQ(members(path)["blobs/sha256/" + std::string(digestHex(ref->digest))], blob);
    }
  }
}

// A save that fails while the compressor writes never ends its blob.
TEST(OciArchiveWriter, ABlobNeverEndedHoldsNothingUp) {
  sys::TempDir t;
  const std::string path = t / "a.tar";
  sys::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  OciArchiveWriter archive(ArchiveFile{fd.get(), path, true});
  ASSERT_TRUE(archive.Begin());
  ASSERT_TRUE(archive.StartBlob());
  (void)writeAsAnotherWriter(fd.get(), 3);
}

}  // namespace
}  // namespace image
