// File-system calls with the system's printed error forms ("OP PATH: REASON").
// Every descriptor they open is close-on-exec, so no child inherits it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.h"

namespace sys {

// The modes to ask for when making directories and files that the caller's
// umask should decide on, as for any program: with the usual 022 they are
// 0755 and 0644; a group that shares a directory (set-group-ID and umask
// 002) gets directories and files each member may change.
inline constexpr mode_t UmaskDirMode = 0777;
inline constexpr mode_t UmaskFileMode = 0666;

Result<struct stat> Stat(const std::string& path);   // follows links; "stat PATH: ..."
Result<struct stat> Lstat(const std::string& path);  // "lstat PATH: ..."

// Creates `path` and its missing parents. A directory that exists (or appears
// meanwhile) is success; an existing non-directory component gives
// "mkdir COMPONENT: not a directory".
Status MkdirAll(const std::string& path, mode_t mode = 0755);

// Removes `path` and everything below it without following links; a missing
// path is success. Meant for the trees kestrune made: a directory of the
// caller's own that denies its owner reading, writing or searching is given
// u+rwx on the way. Errors read "unlinkat PATH: REASON" ("open PATH: ..."
// for a directory that cannot be entered).
Status RemoveAll(const std::string& path);
// The same for the entry `name` of the directory `dir`, however deep below
// it; `shown` names it in messages.
Status RemoveAllAt(int dir, const std::string& name, const std::string& shown);

// Renames without ever replacing an existing entry: "rename OLD NEW: file exists".
Status RenameNoReplace(const std::string& from, const std::string& to);
// Swaps two existing entries in one step: "rename A B: REASON".
Status RenameExchange(const std::string& a, const std::string& b);
// The same for entries of the directory `dir` (O_PATH will do), which
// `shown` names in messages: "rename SHOWN/OLD SHOWN/NEW: ...". What a
// rename within a directory that others may change does, once that
// directory was opened and judged.
Status RenameNoReplaceAt(int dir, const std::string& from, const std::string& to, const std::string& shown);
Status RenameExchangeAt(int dir, const std::string& a, const std::string& b, const std::string& shown);

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_* as reported, lstat-derived for DT_UNKNOWN
};
// Entries other than "." and "..", in directory order. "open PATH: ..."
Result<std::vector<DirEntry>> ReadDir(const std::string& path);
// The same for the directory `name` of `dir` (O_PATH will do; "." for `dir`
// itself), which `path` names in messages.
Result<std::vector<DirEntry>> ReadDirAt(int dir, const std::string& name, const std::string& path);

// The whole of the file at `path`, following links, when it holds at most
// `limit` bytes: "open PATH: ...", "read PATH: ...", or "PATH is larger than
// LIMIT bytes". Reads to the end, so a pipe serves as well as a file.
Result<std::string> ReadFile(const std::string& path, std::size_t limit);
// The same for the entry `name` of the directory `dir` (`path` names it in
// messages), which must be a regular file and is never reached through a
// link: "open PATH: ..." (ENOENT for a missing one), "PATH is a symbolic
// link, not a regular file" (ELOOP), "PATH is not a regular file" (EINVAL).
Result<std::string> ReadRegularFileAt(int dir, const std::string& name, const std::string& path, std::size_t limit);

// Creates or truncates `path` and writes `data`. "open PATH: ..."
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// The same for the entry `name` of the directory `dir` (`path` names it in
// messages), never through a link at `name`.
Status WriteFileAt(int dir, const std::string& name, const std::string& path, std::string_view data,
                   mode_t mode = 0644);

Result<std::string> Getwd();  // "getwd: REASON"

}  // namespace sys
