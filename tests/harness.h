// The black-box tests' harness, a small library of one concern a file:
//
//   harness/exec.h        running the built binary (or a host program) with a
//                         chosen environment, as a user or a script would
//   harness/files.h       making, changing and listing files and trees
//   harness/shell.h       shell command lines, and quoting for them
//   harness/terminal.h    programs on a real pseudo-terminal
//   harness/sync.h        waiting for the processes a test started
//   harness/fixtures.h    root filesystems, archives, images, users, the probe
//   harness/stores.h      tests on a store of their own; the demo store of run
//
// Image layers, layouts and archives come from images.h; a loopback registry
// from registry.h.
#pragma once

#include "harness/exec.h"
#include "harness/files.h"
#include "harness/fixtures.h"
#include "harness/shell.h"
#include "harness/stores.h"
#include "harness/sync.h"
#include "harness/terminal.h"
