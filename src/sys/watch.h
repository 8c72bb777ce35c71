// Watching a child while it works: a look at it a few times a second, and
// what it said when it failed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sys/proc.h"

namespace sys {

// Runs a program as RunCombined does, calling `tick` with its process ID
// every `interval` while it runs.
Captured RunWatched(const std::vector<std::string>& argv, const std::vector<Passed>& pass,
                    std::chrono::milliseconds interval, const std::function<void(pid_t)>& tick);

// What a child that failed said in `errors` (a file it wrote its standard
// error to, read from its start): the first 2 KiB of it, its lines joined
// into one.
std::string ChildMessages(int errors);

}  // namespace sys
