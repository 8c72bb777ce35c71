// Telling references from archive paths, and the names they give.
#include <gtest/gtest.h>

#include "image/skopeo.h"
#include "image/transport.h"

namespace image {
namespace {

// Prefixes match case-sensitively and only at the very start of the text, so `OCI:x` and
// `./oci:x.tar` are archive paths. Every row must also pass checkReference, which accepts an
// archive path without looking at it.
TEST(Reference, TheTransportAloneMakesAReference) {
  struct Case {
    std::string input;
    bool reference;
    std::string path;  // of a local transport; an archive path is all of its text
    // The order of the cuts matters for registry names: first at `@`, then after the last `/`,
    // then at `:`. Cutting `localhost:5000/tools/builder` at its colon first would give
    // `localhost` instead of `builder`.
    std::string name;  // DefaultImageName
  } cases[] = {
      {"docker://r.example/library/debian:bookworm", true, "", "debian"},
      {"docker://r.example/library/debian@sha256:0123", true, "", "debian"},
      {"docker://r.example/library/debian:bookworm@sha256:0123", true, "", "debian"},
      {"docker://localhost:5000/tools/builder", true, "", "builder"},
      {"docker://alpine", true, "", "alpine"},
      {"containers-storage:localhost/app:v1", true, "", "app"},
      {"containers-storage:[vfs@/s/root+/s/run]localhost/app:v1", true, "", "app"},
      {"containers-storage:[overlay@/s:x/root+/s/run:overlay.mount_program=/x]docker.io/library/alpine@sha256:0123",
       true, "", "alpine"},
      {"containers-storage:0123abcd", true, "", "0123abcd"},
      {"oci:/srv/layouts/alpine", true, "/srv/layouts/alpine", "alpine"},
      {"oci:layouts/Multi:v1.2", true, "layouts/Multi", "multi"},
      {"oci-archive:/srv/alpine-3.19.tar:latest", true, "/srv/alpine-3.19.tar", "alpine-3.19"},
      {"docker-archive:saved.tar.gz", true, "saved.tar.gz", "saved"},
      {"docker-archive:saved.tar:test/app:v1", true, "saved.tar", "saved"},
      // Anything else is a path: other transports, a path that only holds a
      // colon, and a file named like a reference written as a path.
      {"alpine.tar", false, "", "alpine"},
      {"dir:/srv/x", false, "", "x"},
      {"./containers-storage:x", false, "", "containers-storage:x"},
      {"./oci:x.tar", false, "", "oci:x"},
      {"/srv/docker://x.tar", false, "", "x"},
      {"OCI:x", false, "", "oci:x"},
  };
  for (const Case& c : cases) {
    const Reference ref = readReference(c.input);
    EXPECT_EQ(IsReference(c.input), c.reference) << c.input;
    EXPECT_EQ(ref.transport->naming != Naming::Archive, c.reference) << c.input;
    EXPECT_EQ(ref.text, c.input);
    EXPECT_EQ(ref.path, c.reference ? c.path : c.input) << c.input;
    EXPECT_TRUE(checkReference(ref).has_value()) << c.input;
    EXPECT_EQ(DefaultImageName(c.input), c.name) << c.input;
  }
}

// What counts as nothing depends on the transport. `oci-archive::latest` names an image but has an
// empty path, and a `[` that is never closed leaves a containers-storage reference no image part.
TEST(Reference, NothingAfterTheTransportIsRefused) {
  struct Case {
    std::string input, transport;
  } cases[] = {
      {"docker://", "docker://"},
      {"containers-storage:", "containers-storage:"},
      {"containers-storage:[vfs@/s/root+/s/run]", "containers-storage:"},
      {"containers-storage:[vfs@/s/root", "containers-storage:"},
      {"oci:", "oci:"},
      {"oci-archive::latest", "oci-archive:"},
      {"docker-archive:", "docker-archive:"},
  };
  for (const Case& c : cases) {
    const Reference ref = readReference(c.input);
    ASSERT_TRUE(IsReference(c.input)) << c.input;
    auto checked = checkReference(ref);
    // An ASSERT, because the next check calls error(), which needs a failed result.
    ASSERT_FALSE(checked.has_value()) << c.input;
    EXPECT_EQ(checked.error().Message(), "invalid image reference \"" + c.input + "\": nothing after " + c.transport);
    EXPECT_EQ(DefaultImageName(c.input), "");
  }
}

// The fatal line's msg wins over the warning before it, with its escaped quotes restored. Output
// without such a line gives its last line that is not blank, and empty output an empty reason.
TEST(Skopeo, TheReasonIsTheFatalMessage) {
  struct Case {
    std::string output;
    std::string reason;
  } cases[] = {
      {"time=\"2024-01-01T00:00:00Z\" level=warning msg=\"slow\"\n"
       "time=\"2024-01-01T00:00:00Z\" level=fatal msg=\"initializing source docker://h/x: pinging \\\"h\\\": "
       "refused\"\n",
       "initializing source docker://h/x: pinging \"h\": refused"},
      {"some tool output\nthe last line\n\n", "the last line"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(skopeoReason(c.output), c.reason) << c.output;
}

// Extensions come off one at a time until one is not an archive's: `foo.tar.gz.tar` takes three
// rounds to reach `foo`, while `.lz4` stops the loop at once and so shields the `.tar` before it.
// Lower-casing comes last, so extensions must be recognised in any case. The result can be empty,
// as for `.tar.gz`.
TEST(ImageNameFromArchive, Table) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"/srv/Ubuntu-22.04.tar.gz", "ubuntu-22.04"},
      {"alpine.TAR.ZST", "alpine"},
      {"rootfs.tgz", "rootfs"},
      {"foo.tar.gz.tar", "foo"},
      {"foo.tar.bz2", "foo"},
      {"foo.tar.xz", "foo"},
      {"foo.tar.lz4", "foo.tar.lz4"},
      {"foo.tbz2", "foo.tbz2"},
      {"foo.", "foo."},
      {"dir/", "dir"},
      {".tar.gz", ""},
      {"/", "/"},
      {"", "."},
      {"/srv/Alpine-3.19.TAR.GZ", "alpine-3.19"},
      {"ÄRGER.tar", "ärger"},
      {"a.Tar.Gz", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageNameFromArchive(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace image
