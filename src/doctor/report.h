// The diagnosis report: PASS/FAIL checks that decide the result, and warnings
// that never do. Checks write into a Report; the doctor command renders it
// and takes its exit status from OK.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sys/format.h"

namespace doctor {

struct Check {
  bool OK = false;
  std::string Msg;  // one finished line as a rule, no trailing line feed
};

struct Report {
  std::vector<Check> Checks;
  std::vector<std::string> Warnings;

  // The recording helpers of the check functions. The format text always goes
  // through the formatter, so a fixed message must not contain a stray "%".
  template <class... A>
  void pass(std::string_view format, const A&... args) {
    Checks.push_back(Check{true, sys::Format(format, args...)});
  }
  template <class... A>
  void fail(std::string_view format, const A&... args) {
    Checks.push_back(Check{false, sys::Format(format, args...)});
  }
  template <class... A>
  void warn(std::string_view format, const A&... args) {
    Warnings.push_back(sys::Format(format, args...));
  }

  // True when no check failed; an empty report is OK and warnings never count.
  bool OK() const;

  // Appends the report as text: the check lines, the warning lines, an empty
  // line and the result line.
  void Render(std::string& out) const;
  // Writes the same text to a descriptor; write errors are ignored.
  void Render(int fd) const;
};

}  // namespace doctor
