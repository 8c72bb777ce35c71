// The host diagnosis: can this host run kestrune sandboxes?
#pragma once

#include <sys/types.h>

#include <string>

#include "doctor/host.h"
#include "doctor/report.h"

namespace doctor {

// Runs the sandbox, tool, store, disk and CDI checks in that order, each group whatever
// the earlier ones found, and returns what they recorded. selfUID is the
// caller's real user id; `target` is the directory builds will use.
Report Run(const std::string& target, uid_t selfUID, const Host& host);

// `path` if it exists, else its nearest existing ancestor (at the latest "/"
// or "."): where a directory that is not made yet will be. Any failure to
// stat counts as absence.
std::string NearestExisting(std::string path);

}  // namespace doctor
