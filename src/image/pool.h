// The files of the layers kestrune unpacks, each kept once in a pool that
// the images' trees hard-link to:
//
//   AREA/files/XX/HEX.MODE.SECONDS.NANOSECONDS
//
// AREA is the loading user's own directory of the store (image.h: Sharing),
// HEX the SHA-256 of the content (XX its first two digits), MODE the
// permission bits in octal, and the modification time what the layer gave
// ("-" when it gave none). Two entries share an object exactly when their
// content, mode and time are the same, so an image's tree shows every file
// as its layer made it; no extended attribute is kept, so none takes part.
//
// Only files that neither the group nor others may write are pooled: a
// shared inode must not be anyone else's to change. Every other file, and
// every file where links fail (a file system without hard links, an object
// at its link limit), is a copy of its own.
//
// An object is never opened for writing once it has its name: new content is
// written to the image's new file, which then gets the pool's name, or gives
// way to the object that had it first.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.h"
#include "sys/fd.h"

namespace image {

// What a pooled file is known by besides its content's hash.
struct FileKey {
  std::string hash;  // 64 lower-case hex digits
  mode_t mode;       // permission bits
  timespec mtime;    // tv_nsec UTIME_OMIT: none given
};

// The object's name in its bucket.
std::string objectName(const FileKey& key);

// Whether a file of mode `mode` may be shared.
constexpr bool poolable(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX)) == 0; }

class Pool {
 public:
  // `area`: the user's directory, open; not taken over.
  explicit Pool(int area) : area_(area) {}

  // The file just written at `name` of the directory `dir`, still open as
  // `fd`, with `key`: pooled under its name, or replaced by the object that
  // had the name first. False when it stays a copy of its own.
  sys::Result<bool> adopt(int fd, const FileKey& key, int dir, const std::string& name);

  // The two halves of adopt, for a caller that does the first elsewhere:
  // the file `fd` given the pool's name of `key`, or told that the pool
  // has the key already (Exists), or that it stays a copy.
  enum class Linked { New, Exists, Copy };
  Linked link(int fd, const FileKey& key);
  // After Exists: the image's `name` of `dir` becomes a link to the pool's
  // file, unless the layer linked the file `fd` elsewhere too or the name
  // is no longer that file. False when the pool's file is not one to use.
  bool giveWay(int fd, const FileKey& key, int dir, const std::string& name);

  // Links the object `key` as `name` of `dir`. False when there is no such
  // object, or links fail; `errno`-like reason in `*why` (ENOENT, EMLINK, ...).
  bool linkInto(const FileKey& key, int dir, const std::string& name, int* why);

  // An object with the content `hash`, whatever its mode and time, open for
  // reading; an empty Fd when the pool holds none.
  sys::Result<sys::Fd> openContent(const std::string& hash);

  // False once the file system refused a hard link: nothing more is tried.
  bool linking() const { return linking_.load(); }

 private:
  // The bucket of `hash`, made when `make`; -1 when missing.
  sys::Result<int> bucket(std::string_view hash, bool make);

  int area_;
  std::atomic<bool> linking_{true};
  std::atomic<bool> byDescriptor_{true};
  std::mutex mu_;  // over the buckets, which two threads may open
  std::array<sys::Fd, 256> buckets_;
  std::map<int, std::map<std::string, std::string>> listed_;  // bucket -> hash -> an object's name
  std::atomic<unsigned> tmpCounter_{0};
};

// Opens the regular file `name` of `dir` (ours) for reading even when its
// mode denies it to its owner: the mode is widened for the moment of the
// open and put back at once.
sys::Fd openOwnForReading(int dir, const std::string& name);

}  // namespace image
