// parseVolume and parseEnv, the two texts of the run command that are taken
// apart. An accepted volume must put back together into exactly the text it
// came from, with absolute paths free of ":"; a refused one gets the message
// of the first rule it breaks, in the documented order. An environment text
// always splits at its first "=", and only a bare key asks the environment.
#include <string>
#include <vector>

#include "cli/internal.h"
#include "cli/run.h"
#include "cli/run_flags.h"
#include "fuzz_util.h"
#include "sys/format.h"

namespace {

std::vector<std::string> splitColon(const std::string& s) {
  std::vector<std::string> parts(1);
  for (char c : s) {
    if (c == ':')
      parts.emplace_back();
    else
      parts.back().push_back(c);
  }
  return parts;
}

void volume(const std::string& text) {
  auto m = cli::parseVolume(text);
  std::vector<std::string> parts = splitColon(text);
  std::string want;
  if (parts.size() != 2 && parts.size() != 3)
    want = sys::Format("invalid volume %q, expected SRC:DEST[:ro]", text);
  else if (parts.size() == 3 && parts[2] != "ro" && parts[2] != "rw")
    want = sys::Format("invalid volume option %q in %q, only 'ro' and 'rw' are supported", parts[2], text);
  else if (parts[0].empty() || parts[0][0] != '/')
    want = sys::Format("volume source must be an absolute path: %s", parts[0]);
  else if (parts[1].empty() || parts[1][0] != '/')
    want = sys::Format("volume destination must be an absolute path: %s", parts[1]);

  if (!want.empty()) {
    fuzz::check(!m, "a bad volume was accepted", text);
    fuzz::check(m.error().Message() == want, "wrong volume message", m.error().Message());
    return;
  }
  fuzz::check(m.has_value(), "a good volume was refused", text);
  fuzz::check(m->Mode == (parts.size() == 3 && parts[2] == "ro" ? engine::MountMode::RoBind : engine::MountMode::Bind),
              "wrong mode");
  fuzz::check(m->Source.find(':') == std::string::npos && m->Dest.find(':') == std::string::npos,
              "a path holds a colon");
  std::string back = m->Source + ":" + m->Dest;
  if (parts.size() == 3) back += ":" + parts[2];
  fuzz::check(back == text, "the mount does not put back together into its text");
}

void env(const std::string& text) {
  int asked = 0;
  auto e = cli::parseEnv(text, [&](const std::string& key) {
    ++asked;
    return "host:" + key;
  });
  if (size_t eq = text.find('='); eq != std::string::npos) {
    fuzz::check(asked == 0, "the environment was read for KEY=VALUE");
    fuzz::check(e.Key == text.substr(0, eq) && e.Value == text.substr(eq + 1), "not split at the first '='");
  } else {
    fuzz::check(asked == 1, "a bare key must be looked up once");
    fuzz::check(e.Key == text && e.Value == "host:" + text, "a bare key must take the host's value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::bytes(data, size));
  volume(text);
  env(text);
  return 0;
}
