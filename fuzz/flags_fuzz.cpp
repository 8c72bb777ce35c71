// The flag parser with the declared flags of run, load and save, and the
// empty flag set of images, rmi, inspect and doctor. Beside the real parser
// runs a plain model of the flag syntax, built from the same declarations:
// each flag's names and the members its type sets come from its table, what
// a value does from the model's own rule for that type. Both must agree on
// the outcome: the same message on failure (so a failure is always exactly
// one of the parser's messages, filled with the right texts), the same
// positional arguments on success, and the same values set before either.
// The run flag set is then also driven through parseRun itself.
#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cdi/cdi.h"
#include "cli/flags.h"
#include "cli/internal.h"
#include "cli/load_flags.h"
#include "cli/run.h"
#include "cli/run_flags.h"
#include "cli/save_flags.h"
#include "fuzz_util.h"
#include "sys/error.h"
#include "sys/format.h"

namespace {

// The model's rule for each type of flag: whether it is boolean-style, and
// what a text does to the options (an error text, or nullopt on success,
// the options then set). A type that the model does not know fails to
// compile here.
using Outcome = std::optional<std::string>;

std::optional<bool> modelBool(const std::string& text) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return false;
  return std::nullopt;
}

template <class O>
bool boolean(const cli::Text<O>&) {
  return false;
}
template <class O>
Outcome modelSet(const cli::Text<O>& t, O& o, const std::string&, const std::string& text) {
  o.*t.to = text;
  return std::nullopt;
}

template <class O>
bool boolean(const cli::Bool<O>&) {
  return true;
}
template <class O>
Outcome modelSet(const cli::Bool<O>& t, O& o, const std::string&, const std::string& text) {
  std::optional<bool> value = modelBool(text);
  if (!value) return "parse error";
  o.*t.to = *value;
  return std::nullopt;
}

template <class O>
bool boolean(const cli::Bools<O>&) {
  return true;
}
template <class O>
Outcome modelSet(const cli::Bools<O>& t, O& o, const std::string&, const std::string& text) {
  std::optional<bool> value = modelBool(text);
  if (!value) return "parse error";
  o.*t.first = *value;
  o.*t.second = *value;
  return std::nullopt;
}

bool boolean(const cli::Refused&) { return true; }
template <class O>
Outcome modelSet(const cli::Refused& t, O&, const std::string& name, const std::string&) {
  return sys::Format("flag -%s is not supported: %s", name, t.reason);
}

bool boolean(const cli::Tmpfs&) { return false; }
Outcome modelSet(const cli::Tmpfs& t, cli::RunOptions& o, const std::string&, const std::string& text) {
  if (text.empty() || text[0] != '/') return sys::Format("tmpfs destination must be an absolute path: %s", text);
  (o.*t.to).push_back(engine::Mount{engine::MountMode::Tmpfs, "", text});
  return std::nullopt;
}

// parseVolume and parseDevice have their own targets; here they stand in as
// the value's rule.
bool boolean(const cli::Volume&) { return false; }
Outcome modelSet(const cli::Volume& t, cli::RunOptions& o, const std::string&, const std::string& text) {
  auto m = cli::parseVolume(text);
  if (!m) return m.error().Message();
  (o.*t.to).push_back(*m);
  return std::nullopt;
}

bool boolean(const cli::Device&) { return false; }
Outcome modelSet(const cli::Device& t, cli::RunOptions& o, const std::string&, const std::string& text) {
  // A qualified name is a CDI device, whose rule is its own.
  if (cdi::LooksQualified(text)) {
    if (auto ok = cdi::CheckQualifiedName(text); !ok) return ok.error().Message();
    (o.*t.cdi).emplace_back((o.*t.mounts).size(), text);
    return std::nullopt;
  }
  auto m = cli::parseDevice(text);
  if (!m) return m.error().Message();
  (o.*t.mounts).push_back(*m);
  return std::nullopt;
}

bool boolean(const cli::SpecDir&) { return false; }
Outcome modelSet(const cli::SpecDir& t, cli::RunOptions& o, const std::string&, const std::string& text) {
  if (text.empty()) return "the directory must not be empty";
  (o.*t.to).push_back(text);
  return std::nullopt;
}

bool boolean(const cli::EnvText&) { return false; }
Outcome modelSet(const cli::EnvText& t, cli::RunOptions& o, const std::string&, const std::string& text) {
  // A variable needs a name: -e '' and -e =VALUE are refused, a file name is anything.
  if (!t.file && (text.empty() || text[0] == '=')) return "environment variable name must not be empty";
  (o.*t.to).push_back(cli::EnvSource{t.file, text});
  return std::nullopt;
}

struct ModelResult {
  std::optional<std::string> error;
  std::vector<std::string> positional;
};

// The flag syntax, written out step by step as users are told it works,
// over the flags of `table` by the names they are declared with.
template <class Type, class O>
ModelResult model(std::span<const cli::Flag<Type>> table, const std::vector<std::string>& args, O& v) {
  std::map<std::string, const Type*, std::less<>> byName;
  for (const cli::Flag<Type>& f : table)
    for (std::string_view spelled : f.names)
      if (!spelled.empty()) byName[std::string(spelled.substr(spelled.find_first_not_of('-')))] = &f.type;
  size_t i = 0;
  while (i < args.size()) {
    const std::string s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    if (s == "--") {
      ++i;
      break;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return {sys::Format("bad flag syntax: %s", s), {}};
    ++i;
    std::optional<std::string> attached;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      attached = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = byName.find(name);
    if (it == byName.end()) {
      if (name == "h" || name == "help") return {"flag: help requested", {}};
      return {sys::Format("flag provided but not defined: -%s", name), {}};
    }
    const Type& type = *it->second;
    auto set = [&](const std::string& text) {
      return std::visit([&](const auto& t) { return modelSet(t, v, name, text); }, type);
    };
    if (std::visit([](const auto& t) { return boolean(t); }, type)) {
      if (attached) {
        if (auto e = set(*attached))
          return {sys::Format("invalid boolean value %q for -%s: %s", *attached, name, *e), {}};
      } else if (auto e = set("true")) {
        return {sys::Format("invalid boolean flag %s: %s", name, *e), {}};
      }
      continue;
    }
    std::string text;
    if (attached) {
      text = *attached;
    } else {
      if (i == args.size()) return {sys::Format("flag needs an argument: -%s", name), {}};
      text = args[i++];
    }
    if (auto e = set(text)) return {sys::Format("invalid value %q for flag -%s: %s", text, name, *e), {}};
  }
  return {std::nullopt, std::vector<std::string>(args.begin() + static_cast<long>(i), args.end())};
}

// The parser with the flags of `table` bound to `parsed`, against the model
// on options of its own: the outcome and the values set agree.
template <class Type, class O>
ModelResult fuzzTable(std::span<const cli::Flag<Type>> table, const std::vector<std::string>& args, O& parsed) {
  O modelled;
  ModelResult want = model(table, args, modelled);
  cli::FlagSet flags = cli::bindFlags(table, parsed);
  const sys::Status st = flags.Parse(args);
  if (want.error) {
    fuzz::check(!st, "the parser accepted what the syntax refuses", *want.error);
    fuzz::check(st.error().Message() == *want.error, "the parser's message differs", st.error().Message());
  } else {
    fuzz::check(st.has_value(), "the parser refused what the syntax accepts", st ? "" : st.error().Message());
    fuzz::check(flags.Args() == want.positional, "positional arguments differ");
  }
  fuzz::check(parsed == modelled, "the values set differ");
  return want;
}

std::string fakeGetenv(const std::string& key) { return "env:" + key; }
std::vector<engine::EnvVar> fakeEnviron() { return {{"A", "1"}, {"AB", "2"}, {"B", "3"}, {"", "4"}}; }

void fuzzRun(const std::vector<std::string>& args) {
  cli::RunOptions parsed;
  ModelResult want = fuzzTable(cli::runFlags(), args, parsed);

  // parseRun: the parser's failure unchanged, else its own checks in order.
  // Env files would be read from this machine: only the parser sees them.
  if (std::ranges::any_of(parsed.EnvSources, &cli::EnvSource::file)) return;
  auto opts = cli::parseRun(args, fakeGetenv, fakeEnviron);
  std::optional<std::string> expect = want.error;
  const std::string& workdir = parsed.Workdir;
  if (!expect) {
    if (!parsed.Remove)
      expect = "persistent instances are not implemented yet; run with --rm";
    else if (want.positional.empty())
      expect = "no image specified";
    else if (want.positional.size() > 1 && !workdir.empty() && workdir[0] != '/')
      expect = sys::Format("workdir must be an absolute path: %s", workdir);
  }
  if (expect) {
    fuzz::check(!opts, "parseRun accepted a bad command line", *expect);
    fuzz::check(opts.error().Message() == *expect, "parseRun's message differs", opts.error().Message());
    return;
  }
  fuzz::check(opts.has_value(), "parseRun refused a good command line", opts ? "" : opts.error().Message());
  fuzz::check(opts->Mounts == parsed.Mounts && opts->CdiDevices == parsed.CdiDevices &&
                  opts->CdiSpecDirs == parsed.CdiSpecDirs && opts->WritableRoot == parsed.WritableRoot,
              "parseRun's mounts or devices differ");
  fuzz::check(opts->Image == want.positional[0], "image differs");
  fuzz::check(opts->Command == std::vector<std::string>(want.positional.begin() + 1, want.positional.end()),
              "command differs");
  fuzz::check(opts->Workdir == workdir && opts->Remove, "workdir or --rm differs");
  fuzz::check(opts->Interactive == parsed.Interactive && opts->Tty == parsed.Tty, "-i or -t differs");
  // The host's TERM under -t; one variable per -e, PREFIX* as many as the
  // environment has.
  fuzz::check(opts->Term == (parsed.Tty ? fakeGetenv("TERM") : ""), "TERM differs");
  size_t vars = 0;
  for (const cli::EnvSource& e : parsed.EnvSources) {
    if (!e.text.ends_with('*') || e.text.find('=') != std::string::npos) {
      ++vars;
      continue;
    }
    for (const engine::EnvVar& h : fakeEnviron())
      if (h.Key.starts_with(std::string_view(e.text).substr(0, e.text.size() - 1))) ++vars;
  }
  fuzz::check(opts->Env.size() == vars, "the variables differ in number");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args;
  if (size > 1) args = fuzz::splitNul(fuzz::bytes(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: fuzzRun(args); break;
    case 1: {
      cli::LoadFlagValues load;
      fuzzTable(cli::loadFlags(), args, load);
      break;
    }
    case 2: {
      // images, rmi, inspect and doctor declare no flags.
      cli::SaveFlagValues none;
      fuzzTable(std::span<const cli::SaveFlag>(), args, none);
      break;
    }
    case 3: {
      cli::SaveFlagValues save;
      fuzzTable(cli::saveFlags(), args, save);
      break;
    }
  }
  return 0;
}
