// The image documents as a hostile image maker could write them, and the
// choice of one image for a host.
#include "image/manifest.h"

#include <gtest/gtest.h>

namespace image {
namespace {

// The letter repeated 64 times is a well-formed sha256 in lower-case hex, and the two differ, so a
// case shows which entry was taken.
const std::string digestA = "sha256:" + std::string(64, 'a');
const std::string digestB = "sha256:" + std::string(64, 'b');
// Spelled out instead of taken from the header, so a change to the constant there makes these
// cases fail.
const std::string manifestType = "application/vnd.oci.image.manifest.v1+json";

// One descriptor as JSON text. An empty platform or ref leaves that member out altogether. Nothing
// is escaped, so the arguments must hold no quotes or backslashes; the digest goes in unchecked,
// which lets the malformed cases use it too.
std::string entry(const std::string& digest, const std::string& platform = "", const std::string& ref = "") {
  std::string e = "{\"mediaType\":\"" + manifestType + "\",\"digest\":\"" + digest + "\",\"size\":10";
  if (!platform.empty()) {
    // For "linux/arm64/v8" the slashes are at 5 and 11, so the architecture is the 5 characters
    // from 6 and the variant starts at 12. Without a second slash the length computed from npos is
    // huge, and substr stops at the end of the string.
    auto slash = platform.find('/'), second = platform.find('/', slash + 1);
    e += ",\"platform\":{\"os\":\"" + platform.substr(0, slash) + "\",\"architecture\":\"" +
         platform.substr(slash + 1, second - slash - 1) + "\"";
    if (second != std::string::npos) e += ",\"variant\":\"" + platform.substr(second + 1) + "\"";
    e += "}";
  }
  if (!ref.empty()) e += ",\"annotations\":{\"org.opencontainers.image.ref.name\":\"" + ref + "\"}";
  return e + "}";
}

// Wraps the entries in an index document. The comma depends on the list being empty only before
// the first entry; no entries at all give an empty "manifests" array, which still parses.
std::string index(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return "{\"schemaVersion\":2,\"manifests\":[" + list + "]}";
}

// Runs each index through parseIndex and chooseManifest together, so the table covers the scoring,
// the merging of repeated digests and the wording of the errors. On linux/arm/v7, for example, v6
// scores 2 and v8 scores 0, so the older one wins; with v6 against v7 it is 2 against 4, and the
// exact match wins.
TEST(Manifest, OneImageIsChosenForTheHost) {
  struct Case {
    std::string host;  // os/architecture[/variant]
    std::string index;
    std::string chosen;  // a digest, or the error
  } cases[] = {
      {"linux/amd64", index({entry(digestA)}), digestA},
      {"linux/amd64", index({entry(digestA, "linux/arm64/v8"), entry(digestB, "linux/amd64")}), digestB},
      // A build tool's attestation next to the image.
      {"linux/amd64", index({entry(digestA, "unknown/unknown"), entry(digestB, "linux/amd64")}), digestB},
      // One manifest under two names is one image.
      {"linux/amd64", index({entry(digestA, "", "one"), entry(digestA, "", "two")}), digestA},
      {"linux/arm64/v8", index({entry(digestA, "linux/arm/v7"), entry(digestB, "linux/arm64")}), digestB},
      {"linux/arm/v7", index({entry(digestA, "linux/arm/v6"), entry(digestB, "linux/arm/v8")}), digestA},
      {"linux/arm/v7", index({entry(digestA, "linux/arm/v6"), entry(digestB, "linux/arm/v7")}), digestB},
      {"linux/amd64", index({entry(digestA, "linux/s390x"), entry(digestB, "linux/arm64/v8")}),
       "index.json: no image for linux/amd64 (there are \"linux/s390x\", \"linux/arm64/v8\")"},
      {"linux/amd64", index({entry(digestA, "", "one"), entry(digestB, "", "two")}),
       "index.json: 2 images (\"one\", \"two\"); load one by reference, as oci-archive:FILE:REF"},
      {"linux/amd64", index({}), "index.json: lists no image"},
      {"linux/amd64", index({"{\"mediaType\":\"text/plain\",\"digest\":\"" + digestA + "\"}"}),
       "index.json: lists no image"},
  };
  for (const Case& c : cases) {
    // The same split as in entry: a host without a second slash gets an empty variant.
    auto slash = c.host.find('/'), second = c.host.find('/', slash + 1);
    Platform host{c.host.substr(0, slash), c.host.substr(slash + 1, second - slash - 1),
                  second == std::string::npos ? "" : c.host.substr(second + 1)};
    auto entries = parseIndex(c.index, "index.json");
    // Every index in this table is well-formed, so an expected error has to come from the choice
    // and not from the parsing.
    ASSERT_TRUE(entries.has_value()) << c.index;
    // The chosen descriptor points into `entries`, which is why that is kept in a variable of its
    // own until the comparison is done.
    auto chosen = chooseManifest(*entries, host, "index.json");
    // One column can hold either answer, since a digest starts with "sha256:" and a message with
    // "index.json:".
    EXPECT_EQ(chosen ? (*chosen)->digest : chosen.error().Message(), c.chosen) << c.host << " " << c.index;
  }
}

// The full message is compared, so each case also proves which check refused the document. An
// array at the top gives the same message as a missing list, because a lookup in anything but an
// object finds nothing.
TEST(Manifest, MalformedDocumentsAreRefused) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"manifests\": [", "index.json: not valid JSON"},
      {"[]", "index.json: no \"manifests\" list"},
      {"{\"manifests\": {}}", "index.json: no \"manifests\" list"},
      {"{\"manifests\": [7]}", "index.json: a descriptor is not an object"},
      // A digest becomes a file name: only the exact sha256 form passes.
      {index({entry("sha256:../../../etc/passwd")}), "index.json: unsupported digest \"sha256:../../../etc/passwd\""},
      {index({entry("sha256:" + std::string(64, 'A'))}),
       "index.json: unsupported digest \"sha256:" + std::string(64, 'A') + "\""},
      {index({entry("sha512:" + std::string(128, 'a'))}),
       "index.json: unsupported digest \"sha512:" + std::string(128, 'a') + "\""},
      {"{\"manifests\": [{\"digest\": \"" + digestA + "\", \"size\": -1}]}",
       "index.json: descriptor of " + digestA + " has an invalid size"},
  };
  for (const Case& c : cases) {
    auto entries = parseIndex(c.text, "index.json");
    ASSERT_FALSE(entries.has_value()) << c.text;
    EXPECT_EQ(entries.error().Message(), c.error);
  }
  // The version is tested before the layers. If it were not, this document would fail for having
  // no "layers" list, and the message below would differ.
  auto v1 = parseManifestLayers("{\"schemaVersion\": 1, \"fsLayers\": []}", "manifest X");
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().Message(), "manifest X: not a schema 2 image manifest");
}

// Compression{} stands for a plain layer and nullopt for a type that is refused. The refused ones
// include a codec added with the other family's separator, with no separator, or with something
// more after it.
TEST(Manifest, LayerMediaTypes) {
  // Compressions are equal when their codec pointers are, so the cases hold only if CodecOf and
  // layerCompression hand out the same table entry.
  const Compression gzip{&CodecOf(Codec::Gzip)}, zstd{&CodecOf(Codec::Zstd)};
  struct Case {
    std::string mediaType;
    std::optional<Compression> compression;
  } cases[] = {
      {"application/vnd.oci.image.layer.v1.tar", Compression{}},
      {"application/vnd.oci.image.layer.v1.tar+gzip", gzip},
      {"application/vnd.oci.image.layer.v1.tar+zstd", zstd},
      {"application/vnd.oci.image.layer.nondistributable.v1.tar+zstd", zstd},
      {"application/vnd.docker.image.rootfs.diff.tar", Compression{}},
      {"application/vnd.docker.image.rootfs.diff.tar.gzip", gzip},
      {"application/vnd.docker.image.rootfs.diff.tar.zstd", zstd},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.gzip", gzip},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar", std::nullopt},
      {"application/vnd.docker.image.rootfs.foreign.diff.tar.zstd", std::nullopt},
      {"application/vnd.oci.image.layer.v1.tar+gzip+encrypted", std::nullopt},
      {"application/vnd.oci.image.layer.v1.tar+bzip2", std::nullopt},
      {"application/vnd.oci.image.layer.v1.tar+xz", std::nullopt},
      {"application/vnd.oci.image.layer.v1.tar.gzip", std::nullopt},
      {"application/vnd.oci.image.layer.v1.targzip", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(layerCompression(c.mediaType), c.compression) << c.mediaType;
}

// Covers both documents of a Docker archive: manifest.json, which names files, and the image
// config, which lists the digests of the uncompressed layers.
TEST(Manifest, DockerArchiveManifests) {
  auto images = parseDockerManifest(R"([{"Config":"c.json","RepoTags":["a:1"],"Layers":["l1/layer.tar","l2.tar"]}])");
  ASSERT_TRUE(images.has_value());
  // A fatal check, since the lines below index the first image.
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].config, "c.json");
  EXPECT_EQ((*images)[0].layers, (std::vector<std::string>{"l1/layer.tar", "l2.tar"}));
  EXPECT_EQ((*images)[0].repoTags, std::vector<std::string>{"a:1"});
  // What a root filesystem's own manifest.json looks like is not one.
  for (std::string text : {R"({"name": "app"})", "[]", R"([{"Config": "c.json"}])", R"([{"Config":"c","Layers":[1]}])"})
    EXPECT_FALSE(parseDockerManifest(text).has_value()) << text;

  // The raw string is closed right after the opening quote of the digest and taken up again before
  // its closing quote.
  auto ids = parseDiffIDs(R"({"rootfs":{"type":"layers","diff_ids":[")" + digestA + R"("]}})", "config");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, std::vector<std::string>{digestA});
  // A string that is no digest fails the whole list; it is not skipped.
  EXPECT_FALSE(parseDiffIDs(R"({"rootfs":{"diff_ids":["x"]}})", "config").has_value());
}

}  // namespace
}  // namespace image
