// The processes below one of ours, as /proc lists them.
#pragma once

#include <sys/types.h>

#include <vector>

namespace sys {

struct Descendant {
  pid_t pid;
  bool stopped;  // stopped (or traced) already, by whatever stopped it
};

// Every process whose chain of parents leads to `pid`, at the moment /proc
// is read: its children, theirs, and so on, in whatever session or process
// group each is. A process that goes while it is read is left out.
std::vector<Descendant> Descendants(pid_t pid);

}  // namespace sys
