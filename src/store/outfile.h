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
#include <string_view>

#include "sys/error.h"
#include "sys/fd.h"

namespace store {

// The output that names standard output: `save -o -`. A file of that name
// is ./-.
inline constexpr std::string_view StandardOutput = "-";

class OutFile {
 public:
  // Starts the output `file` as `save -o` names it: "-" for standard
  // output, a path (made absolute) otherwise. A regular file, or nothing, is
  // written as Create does; one reached through a link is the link's
  // target, and the link stays. Standard output, a named pipe or a
  // character device gets the archive as a stream, never replaced: it is
  // written in `scratchDir` first, without a name where the file system
  // allows, and copied out by Commit. Anything else is refused, and so is a
  // terminal.
  static sys::Result<OutFile> Open(const std::string& file, const std::string& scratchDir);
  // Starts the file `path` (absolute). Errors name `path`: "open PATH: ...".
  static sys::Result<OutFile> Create(const std::string& path);
  OutFile(OutFile&&) = default;
  OutFile& operator=(OutFile&&) = delete;
  // Removes what was written unless Commit succeeded.
  ~OutFile();

  // Open for reading and writing.
  int fd() const { return fd_.get(); }
  // The file that fd() writes, for messages.
  const std::string& path() const { return path_; }
  // Flushes the file to the disk and puts it in its place in one rename;
  // for a stream, copies it there.
  sys::Status Commit();
  // Whether Commit flushes fd() to the disk: not a stream's copy.
  bool Flushed() const { return !stream_; }

 private:
  OutFile(std::string path, std::string temp, sys::Fd fd)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)) {}
  sys::Status copyToStream();

  std::string path_;
  std::string temp_;  // the hidden name, while there is one
  sys::Fd fd_;
  sys::Fd stream_;     // the stream that Commit copies the file to
  std::string shown_;  // the stream, for messages
};

}  // namespace store
