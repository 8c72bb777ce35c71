/*
 * Turns the JSON text of image documents into records and picks the manifest that suits a host.
 * Each parser starts with parse, which reports bad syntax as an error, then reads members through
 * member and stringMember, which answer a missing or mistyped value with null or an empty string.
 * Indexes and manifests share descriptor and descriptors, so a digest from either has passed the
 * same check. A caller hands the entries of parseIndex to chooseManifest and parses the manifest
 * it finds with parseManifest. Errors begin with the name the document goes by, passed along as
 * `what`.
 */
#include "image/manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "image/digest.h"
#include "sys/format.h"
#include "sys/quote.h"

namespace image {
namespace {

using Json = nlohmann::json;

constexpr std::string_view dockerList = "application/vnd.docker.distribution.manifest.list.v2+json";
constexpr std::string_view dockerManifest = "application/vnd.docker.distribution.manifest.v2+json";

sys::Error invalid(std::string_view what, std::string_view problem) { return sys::Errorf("%s: %s", what, problem); }

// The parsed document, or an error; never throws.
sys::Result<Json> parse(std::string_view text, std::string_view what) {
  // The null argument is the parser's callback. With exceptions off, a syntax error comes back as
  // a discarded value, which has to be tested for before the document is used.
  Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return sys::Fail(invalid(what, "not valid JSON"));
  return doc;
}

// Null when the key is missing and also when `obj` is no object, so lookups can be chained without
// a type check in between. The pointer leads into `obj` and is good only as long as that lives
// unchanged.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type reads like a missing one. A numeric mediaType thus becomes empty, and
// chooseManifest passes over that entry instead of the whole document failing.
std::string stringMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Only the digest is required. A missing size stays -1, and a missing platform or ref name is left
// unset, but a size that is present and unusable is an error.
sys::Result<Descriptor> descriptor(const Json& obj, std::string_view what) {
  if (!obj.is_object()) return sys::Fail(invalid(what, "a descriptor is not an object"));
  Descriptor d;
  d.mediaType = stringMember(obj, "mediaType");
  d.digest = stringMember(obj, "digest");
  if (!isSha256Digest(d.digest)) return sys::Fail(invalid(what, sys::Format("unsupported digest %q", d.digest)));
  if (const Json* size = member(obj, "size")) {
    // An unsigned number of 2^63 or more turns negative in the conversion and is refused with the
    // negative ones. A fraction, or a number too large for 64 bits, is parsed as floating point
    // and fails the integer test.
    if (!size->is_number_integer() || size->get<std::int64_t>() < 0)
      return sys::Fail(invalid(what, sys::Format("descriptor of %s has an invalid size", d.digest)));
    d.size = size->get<std::int64_t>();
  }
  // A platform that is not an object counts as none and may still suit any host. An empty object
  // does not: its empty os matches no host, so the entry scores 0.
  if (const Json* p = member(obj, "platform"); p && p->is_object())
    d.platform = Platform{stringMember(*p, "os"), stringMember(*p, "architecture"), stringMember(*p, "variant")};
  if (const Json* a = member(obj, "annotations")) d.refName = stringMember(*a, "org.opencontainers.image.ref.name");
  return d;
}

// One bad entry fails the whole list, and the order of the document is kept, which the layers of a
// manifest depend on.
sys::Result<std::vector<Descriptor>> descriptors(const Json& doc, const char* key, std::string_view what) {
  const Json* list = member(doc, key);
  if (!list || !list->is_array()) return sys::Fail(invalid(what, sys::Format("no %q list", key)));
  std::vector<Descriptor> out;
  for (const Json& item : *list) {
    auto d = descriptor(item, what);
    if (!d) return sys::Fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// How well `p` suits `host`: 0 not at all, higher is better. An entry
// without a platform suits any host, but less than one that names it.
int platformScore(const std::optional<Platform>& p, const Platform& host) {
  if (!p) return 1;
  if (p->os != host.os || p->architecture != host.architecture) return 0;
  // For a host linux/arm/v7, an entry for v7 scores 4, one without a variant 3, v6 2 and v8 0.
  if (p->variant == host.variant) return 4;
  if (p->variant.empty()) return 3;
  // arm64 is v8 whether or not an image says so; an older arm variant runs
  // on a newer core.
  if (host.architecture == "arm64" && p->variant == "v8") return 4;
  // The variants are compared as text, which puts them in order of age only while the number has
  // one digit, hence the test for two characters: "v6" < "v7" holds, but "v10" would also sort
  // before "v7".
  if (host.architecture == "arm" && p->variant.size() == 2 && p->variant[0] == 'v' && !host.variant.empty() &&
      p->variant < host.variant)
    return 2;
  return 0;
}

}  // namespace

std::string Platform::Text() const {
  std::string t = os + "/" + architecture;
  if (!variant.empty()) t += "/" + variant;
  return t;
}

const Platform& hostPlatform() {
  // Built once, on the first call, so the reference stays good for the life of the process. The
  // architecture is that of the build, not one asked of the kernel.
  static const Platform host = [] {
#if defined(__x86_64__)
    return Platform{"linux", "amd64", ""};
#elif defined(__aarch64__)
    return Platform{"linux", "arm64", "v8"};
#elif defined(__arm__) && defined(__ARM_ARCH)
    return Platform{"linux", "arm", "v" + std::to_string(__ARM_ARCH)};
#elif defined(__i386__)
    return Platform{"linux", "386", ""};
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return Platform{"linux", "ppc64le", ""};
#elif defined(__s390x__)
    return Platform{"linux", "s390x", ""};
#elif defined(__riscv) && __riscv_xlen == 64
    return Platform{"linux", "riscv64", ""};
#else
#error "unknown architecture: add its image platform name here"
#endif
  }();
  return host;
}

bool isIndexMediaType(std::string_view mediaType) { return mediaType == ociIndexMediaType || mediaType == dockerList; }

bool isManifestMediaType(std::string_view mediaType) {
  return mediaType == ociManifestMediaType || mediaType == dockerManifest;
}

// Two results must be kept apart: an empty Compression is a plain layer that can be unpacked,
// nullopt is a type to refuse.
std::optional<Compression> layerCompression(std::string_view mediaType) {
  // The media types of a plain layer; a compressed one adds the separator
  // and its codec's layer suffix. Docker's foreign layers come only gzipped.
  struct Family {
    std::string_view plain;
    char separator;
    bool onlyGzip;
  };
  static constexpr Family families[] = {
      {"application/vnd.oci.image.layer.v1.tar", '+', false},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar", '+', false},
      {"application/vnd.docker.image.rootfs.diff.tar", '.', false},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", '.', true},
  };
  for (const Family& f : families) {
    if (!mediaType.starts_with(f.plain)) continue;
    std::string_view rest = mediaType.substr(f.plain.size());
    if (rest.empty()) return f.onlyGzip ? std::nullopt : std::optional<Compression>(Compression{});
    // "...layer.v1.tar+gzip" leaves "+gzip" here and then "gzip" to look up. "...tar.gzip" of an
    // OCI type and "...targzip" stop at this test, and "+gzip+encrypted" passes it but equals no
    // suffix below.
    if (rest[0] != f.separator) continue;
    rest.remove_prefix(1);
    for (const CodecInfo& c : Codecs())
      if (!c.layerSuffix.empty() && c.layerSuffix == rest && (!f.onlyGzip || c.id == Codec::Gzip))
        return Compression{&c};
  }
  return std::nullopt;
}

sys::Result<std::vector<Descriptor>> parseIndex(std::string_view text, std::string_view what) {
  auto doc = parse(text, what);
  if (!doc) return sys::Fail(doc.error());
  return descriptors(*doc, "manifests", what);
}

// Goes through parseManifest, so a malformed config descriptor fails this call too, although only
// the layers are returned.
sys::Result<std::vector<Descriptor>> parseManifestLayers(std::string_view text, std::string_view what) {
  auto m = parseManifest(text, what);
  if (!m) return sys::Fail(m.error());
  return std::move(m->layers);
}

sys::Result<ImageManifest> parseManifest(std::string_view text, std::string_view what) {
  auto doc = parse(text, what);
  if (!doc) return sys::Fail(doc.error());
  // A missing version is refused like a wrong one, before any layer is looked at.
  if (const Json* v = member(*doc, "schemaVersion"); !v || *v != 2)
    return sys::Fail(invalid(what, "not a schema 2 image manifest"));
  auto layers = descriptors(*doc, "layers", what);
  if (!layers) return sys::Fail(layers.error());
  ImageManifest m{{}, std::move(*layers)};
  // Only the image's configuration needs it, which a caller of the layers
  // alone does not ask for.
  if (const Json* c = member(*doc, "config")) {
    auto config = descriptor(*c, what);
    if (!config) return sys::Fail(config.error());
    m.config = std::move(*config);
  }
  return m;
}

// The result points into `entries`, which must outlive it and stay unchanged. It can be a nested
// index as well as a manifest, so the caller has to look at its mediaType.
sys::Result<const Descriptor*> chooseManifest(const std::vector<Descriptor>& entries, const Platform& host,
                                              std::string_view what, std::string_view pick) {
  int best = 0;
  std::vector<const Descriptor*> chosen;
  std::unordered_set<std::string_view> digests;
  for (const Descriptor& d : entries) {
    if (!isIndexMediaType(d.mediaType) && !isManifestMediaType(d.mediaType)) continue;
    int score = platformScore(d.platform, host);
    // `best` only rises. With an entry without a platform (1) followed by one for the host (4),
    // the first is taken, then dropped when the second comes.
    if (score == 0 || score < best) continue;
    if (score > best) {
      chosen.clear();
      // The digests go with the entries they stand for. Otherwise a manifest listed first without
      // a platform and again for the host would count as seen, and nothing would be chosen.
      digests.clear();
    }
    best = score;
    // The same manifest listed twice (under two names) is one image.
    if (digests.insert(d.digest).second) chosen.push_back(&d);
  }
  if (chosen.size() == 1) return chosen[0];
  std::vector<std::string> names;
  if (chosen.empty()) {
    // Names the platforms of all entries, including those skipped for their media type, to show
    // what the index does offer.
    for (const Descriptor& d : entries)
      if (d.platform) names.push_back(d.platform->Text());
    if (names.empty()) return sys::Fail(invalid(what, "lists no image"));
    return sys::Fail(invalid(what, sys::Format("no image for %s (there are %s)", host.Text(), sys::QuoteList(names))));
  }
  for (const Descriptor* d : chosen) names.push_back(d->refName.empty() ? d->digest : d->refName);
  return sys::Fail(invalid(what, sys::Format("%d images (%s); load one by reference, as %s",
                                             static_cast<int>(chosen.size()), sys::QuoteList(names), pick)));
}

// The file names are only checked to be strings with something in them; whether they stay beneath
// the layout is not decided here.
sys::Result<std::vector<DockerImage>> parseDockerManifest(std::string_view text) {
  constexpr std::string_view what = "manifest.json";
  auto doc = parse(text, what);
  if (!doc) return sys::Fail(doc.error());
  if (!doc->is_array() || doc->empty()) return sys::Fail(invalid(what, "not a list of images"));
  std::vector<DockerImage> images;
  for (const Json& item : *doc) {
    DockerImage image;
    // An item that is not an object gives an empty name here and is refused by the test below.
    image.config = stringMember(item, "Config");
    const Json* layers = member(item, "Layers");
    if (image.config.empty() || !layers || !layers->is_array())
      return sys::Fail(invalid(what, "an image without \"Config\" or \"Layers\""));
    for (const Json& l : *layers) {
      if (!l.is_string() || l.get_ref<const std::string&>().empty())
        return sys::Fail(invalid(what, "a layer that is not a file name"));
      image.layers.push_back(l.get<std::string>());
    }
    // Tags are optional, and one that is not a string is dropped, whereas a bad layer name fails
    // the document.
    if (const Json* tags = member(item, "RepoTags"); tags && tags->is_array())
      for (const Json& t : *tags)
        if (t.is_string()) image.repoTags.push_back(t.get<std::string>());
    images.push_back(std::move(image));
  }
  return images;
}

sys::Result<std::vector<std::string>> parseDiffIDs(std::string_view text, std::string_view what) {
  auto doc = parse(text, what);
  if (!doc) return sys::Fail(doc.error());
  const Json* rootfs = member(*doc, "rootfs");
  const Json* ids = rootfs ? member(*rootfs, "diff_ids") : nullptr;
  if (!ids || !ids->is_array()) return sys::Fail(invalid(what, "no \"rootfs\".\"diff_ids\" list"));
  std::vector<std::string> out;
  for (const Json& id : *ids) {
    // Anything but a string becomes an empty one, so the digest check refuses both kinds of bad
    // entry.
    std::string s = id.is_string() ? id.get<std::string>() : std::string();
    if (!isSha256Digest(s)) return sys::Fail(invalid(what, sys::Format("unsupported digest %q", s)));
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace image
