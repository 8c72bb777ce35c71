// Unpacking an archive with the host's tar, into a directory that tar is
// handed as a descriptor: a file, whose progress comes from /proc, or what
// arrives on standard input, which kestrune feeds it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "image/filehash.h"
#include "image/image.h"
#include "sys/error.h"
#include "sys/proc.h"

namespace image {

// Unpacks `archive` (an absolute path, or StandardInput) with tar into the
// directory `rootfs`, open as `rootfsFd`, which tar gets as a descriptor;
// `lock` is passed on to tar. Errors read "unpacking SOURCE failed: ..."
// with tar's first lines. Root's tar makes the device nodes an archive
// holds, and they go at once. With `stop`, asks it often while tar runs, and
// kills tar once it says so: `*stopped` then tells, the tree half made.
// `inputHash` is handed what standard input feeds tar.
sys::Status unpackWithTar(const std::string& archive, const std::string& source, int rootfsFd,
                          const std::string& rootfs, const sys::Passed& lock, const LoadObserver& observe,
                          const std::function<bool()>& stop = {}, bool* stopped = nullptr, Hasher* inputHash = nullptr);
// The same into STAGING/rootfs.
sys::Status unpackInStaging(const Staging& staging, const std::string& archive, const std::string& source,
                            const sys::Passed& lock, const LoadObserver& observe,
                            const std::function<bool()>& stop = {}, bool* stopped = nullptr,
                            Hasher* inputHash = nullptr);

// Runs tar as sys::RunCombined does, with argv reading the archive from
// standard input ("-f -"), on the archive that kestrune's standard input
// holds, compressed or not. An observer is told how many bytes of it tar
// got so far (tarinput.cpp).
sys::Captured runTarOnInput(std::vector<std::string> argv, const std::vector<sys::Passed>& pass,
                            const LoadObserver& observe, Hasher* hash = nullptr);

}  // namespace image
