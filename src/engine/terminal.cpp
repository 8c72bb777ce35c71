#include "engine/terminal.h"

#include <fcntl.h>

#include <initializer_list>

namespace engine {
namespace {

// Guards the terminal open on `fd`, unless it is one already guarded.
void guard(TerminalPlan& plan, int fd) {
  if (fd < 0 || !sys::IsTerminal(fd)) return;
  for (const sys::Fd& seen : plan.held)
    if (sys::SameTerminal(seen.get(), fd)) return;
  sys::Fd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!dup) return;
  plan.guarded.emplace_back(dup.get());
  plan.held.push_back(std::move(dup));
}

// Replaces the terminal `fd` by a private one: bwrap gets its slave end, and
// we copy its output to `fd`. Returns the slave end's descriptor.
sys::Result<int> replace(TerminalPlan& plan, int fd) {
  auto pty = sys::OpenPtyLike(fd);
  if (!pty) return sys::Fail(pty.error());
  int slave = pty->slave.get();
  plan.relays.push_back(Relay{std::move(pty->master), fd});
  plan.ends.push_back(std::move(pty->slave));
  return slave;
}

}  // namespace

sys::Result<TerminalPlan> planTerminal(const Bwrap& bwrap, sys::Stdio given) {
  TerminalPlan plan;
  plan.stdio = given;
  const int out = given.out >= 0 ? given.out : 1;
  const int err = given.err >= 0 ? given.err : 2;
  if (bwrap.Tty) {
    // Handed over as it is; what the command leaves changed is put back.
    sys::Fd controlling = sys::OpenControllingTerminal();
    guard(plan, controlling.get());
    for (int fd : {given.in, out, err}) guard(plan, fd);
    plan.supervised = !plan.guarded.empty();
    return plan;
  }
  const bool outTerminal = sys::IsTerminal(out), errTerminal = sys::IsTerminal(err);
  const bool inTerminal = given.in >= 0 && sys::IsTerminal(given.in);
  if (!outTerminal && !errTerminal && !inTerminal && !sys::OpenControllingTerminal()) return plan;
  plan.detached = plan.supervised = true;
  if (outTerminal) {
    auto slave = replace(plan, out);
    if (!slave) return sys::Fail(slave.error());
    plan.stdio.out = *slave;
  }
  if (errTerminal && outTerminal && sys::SameTerminal(out, err)) {
    plan.stdio.err = plan.stdio.out;  // one terminal keeps the order of what both carry
  } else if (errTerminal) {
    auto slave = replace(plan, err);
    if (!slave) return sys::Fail(slave.error());
    plan.stdio.err = *slave;
  }
  // -i gives the command the user's input as it is; its modes are put back.
  if (inTerminal) {
    guard(plan, given.in);
    plan.input = given.in;
  }
  return plan;
}

}  // namespace engine
