// A file that others see complete or not at all: written beside its final
// place and renamed there at the end, replacing what was there.
//
// Where the file system can (ext4, xfs, btrfs, tmpfs), the file is written
// without a name (O_TMPFILE) and given one only when complete, so a save
// that is killed leaves nothing at all. Elsewhere (NFS and most cluster file
// systems) it is written under a hidden name beside the final one, locked
// while it is written; the next save to the same place removes such a file
// once nothing holds its lock any more.
#pragma once

#include <string>

#include "sys/error.h"
#include "sys/fd.h"

namespace store {

class OutFile {
 public:
  // Starts the file `path` (absolute). Errors name `path`: "open PATH: ...".
  static sys::Result<OutFile> Create(const std::string& path);
  OutFile(OutFile&&) = default;
  OutFile& operator=(OutFile&&) = delete;
  // Removes what was written unless Commit succeeded.
  ~OutFile();

  // Open for reading and writing.
  int fd() const { return fd_.get(); }
  // Flushes the file to the disk and puts it in its place in one rename.
  sys::Status Commit();

 private:
  OutFile(std::string path, std::string temp, sys::Fd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}

  std::string path_;
  std::string temp_;  // the hidden name, while there is one
  sys::Fd fd_;
};

}  // namespace store
