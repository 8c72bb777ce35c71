// Picking one image of a layout or archive by the REF of a reference, and
// what the messages show of names an image maker chose.
#include "image/choice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace image {
namespace {

// The digest is one hex digit repeated 64 times, so a single letter is enough to tell the entries
// apart. An empty `ref` makes an entry without a name.
Descriptor named(char hex, const std::string& ref) {
  Descriptor d;
  d.mediaType = "application/vnd.oci.image.manifest.v1+json";
  d.digest = "sha256:" + std::string(64, hex);
  d.refName = ref;
  return d;
}

TEST(Choice, IndexEntriesByRefNameOrPosition) {
  const std::vector<Descriptor> entries = {named('a', "one"), named('b', "two"), named('c', "two"), named('d', "")};
  const std::vector<Descriptor> unnamed = {named('a', ""), named('b', "")};
  struct Case {
    const std::vector<Descriptor>* entries;
    std::string ref;
    std::string want;  // the digests' first letters, or the error
  } cases[] = {
      {&entries, "", "abcd"},
      {&entries, "one", "a"},
      {&entries, "two", "bc"},  // one name, an image per platform
      {&entries, "@0", "a"},
      {&entries, "@3", "d"},
      {&entries, "@4", "index.json has no image \"@4\" (it lists 4)"},
      {&entries, "three", "index.json has no image \"three\" (it names \"one\", \"two\")"},
      {&entries, "@x", "index.json has no image \"@x\" (it names \"one\", \"two\")"},
      {&unnamed, "latest", "index.json has no image \"latest\" (its images have no names)"},
  };
  // Positions count unnamed entries too, so @3 finds d, and @4 is one past the end. @x is no
  // position, as x is not a digit, and is looked up as a name, which is why its error lists names
  // and not a count.
  for (const Case& c : cases) {
    auto got = entriesNamed(*c.entries, c.ref, "index.json");
    std::string shown;
    // Index 7 is the first character after the prefix sha256:, which is seven long.
    if (got)
      for (const Descriptor& d : *got) shown += d.digest[7];
    EXPECT_EQ(got ? shown : got.error().Message(), c.want) << c.ref;
  }
}

TEST(Choice, DockerImagesByTagAsDockerNamesThem) {
  const std::vector<DockerImage> images = {
      {"a.json", {"a.tar"}, {"busybox:latest", "busybox:1.36"}},
      {"b.json", {"b.tar"}, {"r.example:5000/tools/builder:v2"}},
      {"c.json", {"c.tar"}, {"localhost/app:latest"}},
      {"d.json", {"d.tar"}, {}},
  };
  // Both sides are completed before they are compared: library/busybox:latest becomes
  // docker.io/library/busybox:latest, as library is no registry. The builder without a tag becomes
  // :latest and so misses :v2; the colon of its port is not taken for a tag, because only what
  // follows the last slash counts.
  struct Case {
    std::string ref;
    std::string want;  // the config of the image, or the error
  } cases[] = {
      {"busybox", "a.json"},
      {"docker.io/library/busybox:1.36", "a.json"},
      {"library/busybox:latest", "a.json"},
      {"r.example:5000/tools/builder:v2", "b.json"},
      {"localhost/app", "c.json"},
      {"@3", "d.json"},
      {"r.example:5000/tools/builder",
       "manifest.json has no image \"r.example:5000/tools/builder\" (it names "
       "\"busybox:latest\", \"busybox:1.36\", \"r.example:5000/tools/builder:v2\", "
       "\"localhost/app:latest\")"},
      {"@4", "manifest.json has no image \"@4\" (it lists 4)"},
      {"",
       "manifest.json: 4 images (\"busybox:latest\", \"busybox:1.36\", \"r.example:5000/tools/builder:v2\", "
       "\"localhost/app:latest\", \"@3\"); load one by reference, as docker-archive:FILE:REF"},
  };
  for (const Case& c : cases) {
    // The result points into `images`, which therefore has to outlive it.
    auto got = dockerImageNamed(images, c.ref);
    EXPECT_EQ(got ? (*got)->config : got.error().Message(), c.want) << c.ref;
  }
  // The untagged image that could be picked only as @3 among four is taken without any reference
  // when it stands alone.
  const std::vector<DockerImage> one = {images[3]};
  auto sole = dockerImageNamed(one, "");
  ASSERT_TRUE(sole.has_value());
  EXPECT_EQ((*sole)->config, "d.json");
}

// Names that would forge a second error line, retitle the terminal and
// colour it, 15,000 of them: one short line without a control byte.
TEST(Choice, HostileNamesGiveOneShortLine) {
  const std::string hostile = "x\x1b]0;owned\x07\n\x1b[31mkestrune: forged";
  std::vector<Descriptor> entries;
  std::vector<DockerImage> images;
  for (int i = 0; i < 15000; ++i) {
    entries.push_back(named('a', hostile + std::to_string(i)));
    images.push_back({"c.json", {"l.tar"}, {hostile + std::to_string(i)}});
  }
  // The three messages take different ways to the list of names: no entry of that name in an
  // index, no choice among several Docker images, and no Docker image of that name.
  for (const std::string& message :
       {entriesNamed(entries, "latest", "index.json").error().Message(), dockerImageNamed(images, "").error().Message(),
        dockerImageNamed(images, "latest").error().Message()}) {
    EXPECT_LT(message.size(), 500u) << message;
    // Where char is signed, a byte from 0x80 up also compares below 0x20, so there the message has
    // to be plain ASCII.
    EXPECT_TRUE(std::ranges::none_of(message, [](char c) { return c < 0x20 || c == 0x7f; })) << message;
    EXPECT_NE(message.find("\"x\\x1b]0;owned\\a\\n\\x1b[31mkestrune: forged0\""), std::string::npos) << message;
    // Five names are shown and the other 14995 only counted, which keeps the line short however
    // many images there are.
    EXPECT_NE(message.find(" and 14995 more"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace image
