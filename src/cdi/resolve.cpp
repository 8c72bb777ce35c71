// Requested names to edits: which spec defines each device, and what its
// edits and its spec's ask of the run.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "cdi/catalog.h"
#include "cdi/cdi.h"
#include "cdi/edits.h"
#include "cdi/names.h"
#include "sys/format.h"
#include "sys/quote.h"

namespace cdi {
namespace {

// A device of a spec that was read: the file and the device's index in it.
struct Where {
  std::size_t file;
  std::size_t device;
  auto operator<=>(const Where&) const = default;
};

// Every device of the specs, by qualified name, with the precedence of
// their directories.
class Index {
 public:
  explicit Index(const std::vector<SpecFile>& files) : files_(files) {
    for (std::size_t f = 0; f < files.size(); ++f) {
      if (!files[f].spec) continue;
      const Spec& spec = *files[f].spec;
      for (std::size_t d = 0; d < spec.devices.size(); ++d) add(spec.kind.kind() + "=" + spec.devices[d].name, {f, d});
    }
  }

  const Where* find(const std::string& qualified) const {
    auto it = winners_.find(qualified);
    return it == winners_.end() ? nullptr : &it->second;
  }
  // Two specs of one directory that define the device, when they do.
  const std::pair<std::size_t, std::size_t>* conflict(const std::string& qualified) const {
    auto it = conflicts_.find(qualified);
    return it == conflicts_.end() ? nullptr : &it->second;
  }
  // The devices of `kind` that win, in the order of the files and of each file's devices.
  std::vector<Where> ofKind(const std::string& kind) const {
    std::vector<Where> found;
    for (const auto& [name, at] : winners_)
      if (name.starts_with(kind + "=")) found.push_back(at);
    std::ranges::sort(found);
    return found;
  }
  bool anyOfVendor(const std::string& vendor) const {
    return std::ranges::any_of(files_, [&](const SpecFile& f) { return f.spec && f.spec->kind.vendor == vendor; });
  }
  bool anyOfKind(const std::string& kind) const {
    return std::ranges::any_of(files_, [&](const SpecFile& f) { return f.spec && f.spec->kind.kind() == kind; });
  }
  std::vector<std::string> names() const {
    std::vector<std::string> all;
    all.reserve(winners_.size());
    for (const auto& [name, at] : winners_) all.push_back(name);
    return all;
  }
  const std::map<std::string, std::pair<std::size_t, std::size_t>>& conflicts() const { return conflicts_; }

 private:
  void add(const std::string& name, Where at) {
    auto it = winners_.find(name);
    if (it == winners_.end()) {
      winners_.emplace(name, at);
      return;
    }
    const std::size_t was = files_[it->second.file].priority, now = files_[at.file].priority;
    if (now > was) {
      it->second = at;
      conflicts_.erase(name);
    } else if (now == was) {
      conflicts_.emplace(name, std::make_pair(it->second.file, at.file));
    }
  }

  const std::vector<SpecFile>& files_;
  std::map<std::string, Where> winners_;
  std::map<std::string, std::pair<std::size_t, std::size_t>> conflicts_;
};

std::string shownDirs(const std::vector<std::string>& dirs) {
  std::string s;
  for (const std::string& d : dirs) s += (s.empty() ? "" : ", ") + sys::QuoteIfNeeded(d);
  return s;
}

// Whether a spec that could not be read may hold the device `name` of
// `kind` (any of its devices for "all"): as far as what it shows goes.
bool mayHold(const Unreadable& u, const QualifiedName& q, bool everyOne) {
  if (u.kind && u.kind->kind() != q.kind()) return false;
  return everyOne || !u.names || std::ranges::find(*u.names, q.name) != u.names->end();
}

sys::Error unreadableError(const SpecFile& f) {
  return sys::Error(sys::Format("CDI spec %s: %s", sys::QuoteIfNeeded(f.path), f.spec.error().why));
}

class Resolver {
 public:
  Resolver(const std::vector<SpecFile>& files, const std::vector<std::string>& dirs)
      : files_(files), dirs_(dirs), index_(files) {}

  // The devices `text` names.
  sys::Result<std::vector<Where>> choose(const std::string& text) {
    const std::optional<QualifiedName> q = SplitQualified(text);
    if (!q) return sys::Fail(sys::Format("%q is not VENDOR/CLASS=NAME", text));
    return choose(*q);
  }

 private:
  sys::Result<std::vector<Where>> choose(const QualifiedName& q) {
    const std::string text = q.text();
    const bool everyOne = q.name == "all" && !index_.find(q.kind() + "=all");
    if (!everyOne) {
      if (const auto* both = index_.conflict(text))
        return sys::Fail(sys::Format("CDI device %s is defined both in %s and in %s", text,
                                     sys::QuoteIfNeeded(files_[both->first].path),
                                     sys::QuoteIfNeeded(files_[both->second].path)));
      const Where* at = index_.find(text);
      // A spec that was not read, from a directory of the same or a higher
      // precedence, might define it too.
      const std::size_t above = at ? files_[at->file].priority : 0;
      if (const SpecFile* broken = brokenHolding(q, false, above)) return sys::Fail(unreadableError(*broken));
      if (at) return std::vector<Where>{*at};
      return sys::Fail(unknown(q));
    }
    if (const SpecFile* broken = brokenHolding(q, true, 0)) return sys::Fail(unreadableError(*broken));
    for (const auto& [name, both] : index_.conflicts())
      if (name.starts_with(q.kind() + "="))
        return sys::Fail(sys::Format("CDI device %s is defined both in %s and in %s", name,
                                     sys::QuoteIfNeeded(files_[both.first].path),
                                     sys::QuoteIfNeeded(files_[both.second].path)));
    std::vector<Where> all = index_.ofKind(q.kind());
    if (all.empty()) return sys::Fail(unknown(q));
    return all;
  }

 public:
  // One line for each spec that was not read and kept no device from the run.
  std::vector<std::string> leftOut() const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (!files_[i].spec)
        lines.push_back(
            sys::Format("CDI spec %s is left out: %s", sys::QuoteIfNeeded(files_[i].path), files_[i].spec.error().why));
    return lines;
  }

 private:
  // The first spec that was not read and may hold what `q` names; null when none.
  const SpecFile* brokenHolding(const QualifiedName& q, bool everyOne, std::size_t fromPriority) const {
    for (const SpecFile& f : files_)
      if (!f.spec && f.priority >= fromPriority && mayHold(f.spec.error(), q, everyOne)) return &f;
    return nullptr;
  }

  sys::Error unknown(const QualifiedName& q) const {
    const std::string dirs = shownDirs(dirs_);
    if (!index_.anyOfVendor(q.vendor))
      return sys::Error(sys::Format("no CDI device %s: no spec of vendor %s in %s", q.text(), q.vendor, dirs));
    if (!index_.anyOfKind(q.kind()))
      return sys::Error(
          sys::Format("no CDI device %s: no spec of class %s of %s in %s", q.text(), q.cls, q.vendor, dirs));
    return sys::Error(
        sys::Format("no CDI device %s: the specs of %s in %s have no device %s", q.text(), q.kind(), dirs, q.name));
  }

  const std::vector<SpecFile>& files_;
  const std::vector<std::string>& dirs_;
  Index index_;
};

}  // namespace

sys::Result<Resolution> Resolve(const std::vector<std::string>& names, const std::vector<std::string>& dirs) {
  const std::vector<SpecFile> files = Scan(dirs);
  // Anyone could have put a device there; nothing of such a directory is used.
  for (const SpecFile& f : files)
    if (!f.unsafe.empty())
      return sys::Fail(sys::Format("CDI spec %s is refused: %s", sys::QuoteIfNeeded(f.path), f.unsafe));
  Resolver resolver(files, dirs);
  Resolution r;
  Applier apply;
  std::set<Where> applied;
  std::set<std::size_t> specsApplied;
  for (const std::string& name : names) {
    auto chosen = resolver.choose(name);
    if (!chosen) return sys::Fail(chosen.error());
    Edits& edits = r.Requests.emplace_back();
    for (const Where& at : *chosen) {
      if (!applied.insert(at).second) continue;
      const SpecFile& f = files[at.file];
      if (specsApplied.insert(at.file).second)
        if (auto ok = apply.Spec(f.path, *f.spec, edits); !ok) return sys::Fail(ok.error());
      if (auto ok = apply.Device(f.path, f.spec->devices[at.device], edits); !ok) return sys::Fail(ok.error());
    }
    OrderMounts(edits.Mounts);
  }
  r.Warnings = resolver.leftOut();
  if (auto skipped = apply.SkippedHooks()) r.Warnings.push_back(*skipped);
  return r;
}

Listing List(const std::vector<std::string>& dirs) {
  const std::vector<SpecFile> files = Scan(dirs);
  Listing l;
  Index index(files);
  l.Devices = index.names();
  for (const SpecFile& f : files) {
    if (!f.unsafe.empty())
      l.Problems.push_back(sys::Format("CDI spec %s is refused: %s", sys::QuoteIfNeeded(f.path), f.unsafe));
    else if (!f.spec)
      l.Problems.push_back(sys::Format("CDI spec %s is left out: %s", sys::QuoteIfNeeded(f.path), f.spec.error().why));
  }
  for (const auto& [name, both] : index.conflicts())
    l.Problems.push_back(sys::Format("CDI device %s is defined both in %s and in %s", name,
                                     sys::QuoteIfNeeded(files[both.first].path),
                                     sys::QuoteIfNeeded(files[both.second].path)));
  return l;
}

}  // namespace cdi
