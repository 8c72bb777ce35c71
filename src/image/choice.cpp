#include "image/choice.h"

#include <algorithm>
#include <optional>
#include <string>

#include "sys/format.h"
#include "sys/quote.h"

namespace image {
namespace {

// N of "@N", the position of an image in its list; nullopt for a name.
std::optional<size_t> position(std::string_view ref) {
  if (ref.size() < 2 || ref.size() > 10 || ref[0] != '@') return std::nullopt;
  size_t n = 0;
  for (char c : ref.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return n;
}

// A Docker image name in full: registry, repository, and a tag when it has
// neither tag nor digest.
std::string fullDockerName(std::string_view name) {
  std::string full(name);
  const size_t slash = full.find('/');
  const std::string_view first = std::string_view(full).substr(0, slash);
  const bool registry =
      slash != std::string::npos && (first.find_first_of(".:") != std::string_view::npos || first == "localhost");
  if (!registry) full.insert(0, slash == std::string::npos ? "docker.io/library/" : "docker.io/");
  if (full.find('@') == std::string::npos && full.find(':', full.rfind('/')) == std::string::npos) full += ":latest";
  return full;
}

// The error for a `ref` that `what` does not hold, with the names it does
// hold, or how many images it lists for @N.
sys::Error notFound(std::string_view what, std::string_view ref, const std::vector<std::string>& names, size_t count) {
  if (position(ref)) return sys::Errorf("%s has no image %q (it lists %d)", what, ref, count);
  if (names.empty()) return sys::Errorf("%s has no image %q (its images have no names)", what, ref);
  return sys::Errorf("%s has no image %q (it names %s)", what, ref, sys::QuoteList(names));
}

}  // namespace

sys::Result<std::vector<Descriptor>> entriesNamed(const std::vector<Descriptor>& entries, std::string_view ref,
                                                  std::string_view what) {
  if (ref.empty()) return entries;
  if (auto n = position(ref)) {
    if (*n < entries.size()) return std::vector<Descriptor>{entries[*n]};
    return sys::Fail(notFound(what, ref, {}, entries.size()));
  }
  std::vector<Descriptor> named;
  std::vector<std::string> names;
  for (const Descriptor& d : entries) {
    if (d.refName == ref) named.push_back(d);
    if (!d.refName.empty()) names.push_back(d.refName);
  }
  if (named.empty()) return sys::Fail(notFound(what, ref, names, entries.size()));
  return named;
}

sys::Result<const DockerImage*> dockerImageNamed(const std::vector<DockerImage>& images, std::string_view ref) {
  constexpr std::string_view what = "manifest.json";
  // What a user can type to pick each image: a tag, or its position.
  std::vector<std::string> names;
  for (size_t i = 0; i < images.size(); ++i) {
    if (images[i].repoTags.empty()) names.push_back(sys::Format("@%d", i));
    names.insert(names.end(), images[i].repoTags.begin(), images[i].repoTags.end());
  }
  if (ref.empty()) {
    if (images.size() == 1) return &images.front();
    return sys::Fail(sys::Errorf("%s: %d images (%s); load one by reference, as docker-archive:FILE:REF", what,
                                 images.size(), sys::QuoteList(names)));
  }
  if (auto n = position(ref)) {
    if (*n < images.size()) return &images[*n];
    return sys::Fail(notFound(what, ref, {}, images.size()));
  }
  const std::string wanted = fullDockerName(ref);
  for (const DockerImage& image : images)
    if (std::ranges::any_of(image.repoTags, [&](const std::string& t) { return fullDockerName(t) == wanted; }))
      return &image;
  std::erase_if(names, [](const std::string& n) { return position(n).has_value(); });
  return sys::Fail(notFound(what, ref, names, images.size()));
}

}  // namespace image
