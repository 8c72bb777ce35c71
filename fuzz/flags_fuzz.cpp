// The flag parser with the flag sets of run, load, images and doctor. Beside
// the real parser runs a plain model of the flag syntax; both must agree on
// the outcome: the same message on failure (so a failure is always exactly
// one of the parser's messages, filled with the right texts), the same
// positional arguments on success, and the same values set before either.
// The run flag set is then also driven through parseRun itself.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cdi/cdi.h"
#include "cli/flags.h"
#include "cli/internal.h"
#include "cli/load_flags.h"
#include "cli/run.h"
#include "cli/run_flags.h"
#include "fuzz_util.h"
#include "sys/error.h"
#include "sys/format.h"
#include "sys/text.h"

namespace {

enum class Kind { Text, Bool, Refused, Volume, Tmpfs, Device, List, Dirs };

struct FlagDef {
  Kind kind;
  std::string slot;    // Text: which text value; Bool: which booleans, separated by ","
  std::string reason;  // Refused
};

using Defs = std::map<std::string, FlagDef, std::less<>>;

struct Values {
  std::map<std::string, std::string> text;
  std::map<std::string, bool> flags;
  std::vector<engine::Mount> mounts;
  std::vector<cli::EnvSource> list;
  std::vector<std::pair<std::size_t, std::string>> cdi;  // CDI names, each with the number of mounts before it
  std::vector<std::string> dirs;
};

// The model's view of the run command's own table.
Defs runDefs() {
  Defs d;
  for (const cli::RunFlag& f : cli::runFlags()) {
    FlagDef def;
    switch (f.kind) {
      case cli::RunFlagKind::Volume: def = {Kind::Volume, "", ""}; break;
      case cli::RunFlagKind::Tmpfs: def = {Kind::Tmpfs, "", ""}; break;
      case cli::RunFlagKind::Device: def = {Kind::Device, "", ""}; break;
      case cli::RunFlagKind::CdiSpecDir: def = {Kind::Dirs, "", ""}; break;
      case cli::RunFlagKind::WritableTmpfs: def = {Kind::Bool, "writable-tmpfs", ""}; break;
      case cli::RunFlagKind::Env: def = {Kind::List, "", ""}; break;
      case cli::RunFlagKind::EnvFile: def = {Kind::List, "file", ""}; break;
      case cli::RunFlagKind::Workdir: def = {Kind::Text, "workdir", ""}; break;
      case cli::RunFlagKind::Remove: def = {Kind::Bool, "rm", ""}; break;
      case cli::RunFlagKind::Interactive: def = {Kind::Bool, "interactive", ""}; break;
      case cli::RunFlagKind::Tty: def = {Kind::Bool, "tty", ""}; break;
      case cli::RunFlagKind::InteractiveTty: def = {Kind::Bool, "interactive,tty", ""}; break;
      case cli::RunFlagKind::Refused: def = {Kind::Refused, "", std::string(f.reason)}; break;
    }
    for (std::string_view name : f.names)
      if (!name.empty()) d[std::string(name)] = def;
  }
  return d;
}

// The same for the load command's table.
Defs loadDefs() {
  Defs d;
  for (const cli::LoadFlag& f : cli::loadFlags()) {
    FlagDef def;
    switch (f.kind) {
      case cli::LoadFlagKind::Input: def = {Kind::Text, "input", ""}; break;
      case cli::LoadFlagKind::Name: def = {Kind::Text, "name", ""}; break;
      case cli::LoadFlagKind::IfMissing: def = {Kind::Bool, "if-missing", ""}; break;
      case cli::LoadFlagKind::Replace: def = {Kind::Bool, "replace", ""}; break;
      case cli::LoadFlagKind::TlsVerify: def = {Kind::Bool, "tls-verify", ""}; break;
    }
    for (std::string_view name : f.names)
      if (!name.empty()) d[std::string(name)] = def;
  }
  return d;
}

// The Set of one model value: an error text, or nullopt on success.
std::optional<std::string> modelSet(const std::string& name, const FlagDef& def, const std::string& text, Values& v) {
  switch (def.kind) {
    case Kind::Text: v.text[def.slot] = text; return std::nullopt;
    case Kind::List:
      // A variable needs a name: -e '' and -e =VALUE are refused, a file name is anything.
      if (def.slot != "file" && (text.empty() || text[0] == '=')) return "environment variable name must not be empty";
      v.list.push_back(cli::EnvSource{def.slot == "file", text});
      return std::nullopt;
    case Kind::Bool: {
      std::optional<bool> value;
      for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
        if (text == t) value = true;
      for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
        if (text == f) value = false;
      if (!value) return "parse error";
      for (std::string_view slot : sys::Split(def.slot, ',')) v.flags[std::string(slot)] = *value;
      return std::nullopt;
    }
    case Kind::Refused: return sys::Format("flag -%s is not supported: %s", name, def.reason);
    case Kind::Tmpfs:
      if (text.empty() || text[0] != '/') return sys::Format("tmpfs destination must be an absolute path: %s", text);
      v.mounts.push_back(engine::Mount{engine::MountMode::Tmpfs, "", text});
      return std::nullopt;
    case Kind::Dirs:
      if (text.empty()) return "the directory must not be empty";
      v.dirs.push_back(text);
      return std::nullopt;
    case Kind::Device:
      // A qualified name is a CDI device, whose rule is its own.
      if (cdi::LooksQualified(text)) {
        if (auto ok = cdi::CheckQualifiedName(text); !ok) return ok.error().Message();
        v.cdi.emplace_back(v.mounts.size(), text);
        return std::nullopt;
      }
      [[fallthrough]];
    case Kind::Volume: {
      // parseVolume and parseDevice have their own targets; here they stand
      // in as the value's rule.
      auto m = def.kind == Kind::Volume ? cli::parseVolume(text) : cli::parseDevice(text);
      if (!m) return m.error().Message();
      v.mounts.push_back(*m);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

struct ModelResult {
  std::optional<std::string> error;
  std::vector<std::string> positional;
};

// The flag syntax, written out step by step as users are told it works.
ModelResult model(const Defs& defs, const std::vector<std::string>& args, Values& v) {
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
    auto it = defs.find(name);
    if (it == defs.end()) {
      if (name == "h" || name == "help") return {"flag: help requested", {}};
      return {sys::Format("flag provided but not defined: -%s", name), {}};
    }
    const FlagDef& def = it->second;
    if (def.kind == Kind::Bool || def.kind == Kind::Refused) {
      if (attached) {
        if (auto e = modelSet(name, def, *attached, v))
          return {sys::Format("invalid boolean value %q for -%s: %s", *attached, name, *e), {}};
      } else if (auto e = modelSet(name, def, "true", v)) {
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
    if (auto e = modelSet(name, def, text, v))
      return {sys::Format("invalid value %q for flag -%s: %s", text, name, *e), {}};
  }
  return {std::nullopt, std::vector<std::string>(args.begin() + static_cast<long>(i), args.end())};
}

bool sameMounts(const std::vector<engine::Mount>& a, const std::vector<engine::Mount>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].Mode != b[i].Mode || a[i].Source != b[i].Source || a[i].Dest != b[i].Dest) return false;
  return true;
}

void compareParse(const sys::Status& st, const cli::FlagSet& flags, const ModelResult& want) {
  if (want.error) {
    fuzz::check(!st, "the parser accepted what the syntax refuses", *want.error);
    fuzz::check(st.error().Message() == *want.error, "the parser's message differs", st.error().Message());
  } else {
    fuzz::check(st.has_value(), "the parser refused what the syntax accepts", st ? "" : st.error().Message());
    fuzz::check(flags.Args() == want.positional, "positional arguments differ");
  }
}

std::string fakeGetenv(const std::string& key) { return "env:" + key; }
std::vector<engine::EnvVar> fakeEnviron() { return {{"A", "1"}, {"AB", "2"}, {"B", "3"}, {"", "4"}}; }

void fuzzRun(const std::vector<std::string>& args) {
  // The flag set exactly as parseRun builds it.
  cli::RunOptions parsed;
  std::vector<cli::EnvSource> envs;
  cli::FlagSet flags = cli::runFlagSet(parsed, envs);
  const std::vector<engine::Mount>& mounts = parsed.Mounts;
  const std::string& workdir = parsed.Workdir;
  const bool& rm = parsed.Remove;

  Values v;
  ModelResult want = model(runDefs(), args, v);
  sys::Status st = flags.Parse(args);
  compareParse(st, flags, want);
  fuzz::check(sameMounts(mounts, v.mounts), "mounts differ");
  fuzz::check(envs == v.list, "environment texts differ");
  fuzz::check(parsed.CdiDevices == v.cdi && parsed.CdiSpecDirs == v.dirs, "CDI devices or directories differ");
  fuzz::check(workdir == v.text["workdir"], "workdir differs");
  fuzz::check(rm == v.flags["rm"], "--rm differs");
  fuzz::check(parsed.Interactive == v.flags["interactive"], "-i differs");
  fuzz::check(parsed.Tty == v.flags["tty"], "-t differs");
  fuzz::check(parsed.WritableRoot == v.flags["writable-tmpfs"], "--writable-tmpfs differs");

  // parseRun: the parser's failure unchanged, else its own checks in order.
  // Env files would be read from this machine: only the parser sees them.
  if (std::ranges::any_of(envs, &cli::EnvSource::file)) return;
  auto opts = cli::parseRun(args, fakeGetenv, fakeEnviron);
  std::optional<std::string> expect = want.error;
  if (!expect) {
    if (!rm)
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
  fuzz::check(sameMounts(opts->Mounts, mounts), "parseRun's mounts differ");
  fuzz::check(opts->Image == want.positional[0], "image differs");
  fuzz::check(opts->Command == std::vector<std::string>(want.positional.begin() + 1, want.positional.end()),
              "command differs");
  fuzz::check(opts->Workdir == workdir && opts->Remove, "workdir or --rm differs");
  fuzz::check(opts->Interactive == parsed.Interactive && opts->Tty == parsed.Tty, "-i or -t differs");
  // One variable per -e, PREFIX* as many as the environment has, and TERM under -t.
  size_t vars = parsed.Tty ? 1 : 0;
  for (const cli::EnvSource& e : envs) {
    if (!e.text.ends_with('*') || e.text.find('=') != std::string::npos) {
      ++vars;
      continue;
    }
    for (const engine::EnvVar& h : fakeEnviron())
      if (h.Key.starts_with(std::string_view(e.text).substr(0, e.text.size() - 1))) ++vars;
  }
  fuzz::check(opts->Env.size() == vars, "the variables differ in number");
}

// A flag set of text and boolean flags only, each slot one value whatever
// the names it has.
void fuzzPlain(const Defs& defs, const std::vector<std::string>& args) {
  cli::FlagSet flags;
  std::map<std::string, std::string> text;
  std::map<std::string, bool> bools;
  std::map<std::string, cli::Value*> bySlot;
  std::vector<std::unique_ptr<cli::Value>> values;
  for (const auto& [flag, def] : defs) {
    if (!bySlot.count(def.slot)) {
      if (def.kind == Kind::Bool)
        values.push_back(std::make_unique<cli::BoolValue>(&bools[def.slot]));
      else
        values.push_back(std::make_unique<cli::StringValue>(&text[def.slot]));
      bySlot[def.slot] = values.back().get();
    }
    flags.Var(bySlot[def.slot], flag);
  }
  Values v;
  ModelResult want = model(defs, args, v);
  compareParse(flags.Parse(args), flags, want);
  for (const auto& [slot, value] : text) fuzz::check(value == v.text[slot], "a text value differs", slot);
  for (const auto& [slot, value] : bools) fuzz::check(value == v.flags[slot], "a boolean value differs", slot);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args;
  if (size > 1) args = fuzz::splitNul(fuzz::bytes(data + 1, size - 1));
  switch (data[0] % 4) {
    case 0: fuzzRun(args); break;
    case 1: fuzzPlain(loadDefs(), args); break;
    case 2: fuzzPlain({}, args); break;  // images
    case 3: fuzzPlain({}, args); break;  // doctor, no flags either
  }
  return 0;
}
