// The transports of `load -i`, as one table (transport.cpp): what names each
// in the text, how the rest of the text splits, how it fetches what it names
// into the staging directory, and how the root filesystem is assembled from
// what it fetched. A new transport is a row of the table and, where none of
// the fetches below will do, a fetch of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "image/assemble.h"
#include "image/image.h"
#include "image/layout.h"
#include "sys/error.h"

namespace image {

// How the text after a transport's name splits, and what it names.
enum class Naming {
  Registry,  // an image of a registry, in skopeo's own words: REGISTRY/REPO[:TAG|@DIGEST]
  Storage,   // an image of a containers storage, in skopeo's own words: [STORE]REF
  Local,     // PATH[:REF]: a file or directory on this host, REF one image of several in it
  Archive,   // the whole text: an archive file's path, or StandardInput
};

struct Transport;

// What the text names, read from the text alone.
struct Reference {
  const Transport* transport;
  std::string text;   // as given, which is what skopeo gets and image.json records
  std::string path;   // what a Local or Archive names on this host (absolute once located); empty for the others
  std::string image;  // the REF after a Local path's colon; empty for none
};

// The reference `text` spells; the archive path's when it begins with no
// transport's name.
Reference readReference(std::string_view text);
// Fails for a reference with nothing after its transport.
sys::Status checkReference(const Reference& ref);

struct Input::Parts {
  Reference ref;
  std::string source;  // what image.json records
  FetchOptions fetch;
};

// One build: its input, what it works with, and what it made.
struct Job {
  const Input::Parts& in;
  const BuildEnv& env;
  Built* built;
  std::string shown;  // the input as errors name it
};

// What a fetch leaves in the staging directory: the layout the root
// filesystem is to be assembled from, and its kind; no layout when
// STAGING/rootfs is the root filesystem already.
struct Fetched {
  std::optional<LayoutAt> layout;
  LayoutKind kind = LayoutKind::Flat;
};
using Fetch = sys::Result<Fetched> (*)(const Job& job);

struct Transport {
  std::string_view prefix;  // what begins the text, its colon included; empty for an archive path
  Naming naming;
  bool registry;  // reached over the network: the one transport --tls-verify=false is for
  Fetch fetch;
  LayoutKind kind;        // of the layout it fetches; Flat: what the fetched archive turns out to be
  bool inPlace;           // its layout is read where it lies, and named in messages as oci:DIR is
  std::string_view what;  // what the line for a root filesystem that holds nothing calls it
};

// The fetches. Each is given the located input.
//
// skopeo copies the reference into STAGING/layout (skopeo.cpp).
sys::Result<Fetched> fetchWithSkopeo(const Job& job);
// Nothing: the layout is the directory the reference names (assemble.cpp).
sys::Result<Fetched> fetchNothing(const Job& job);
// tar unpacks the file the reference names into STAGING/rootfs, which then
// becomes STAGING/layout (tar.cpp).
sys::Result<Fetched> fetchWithTar(const Job& job);
// An archive file or standard input: tar unpacks it into STAGING/rootfs,
// which stays the root filesystem when it is one, and is kept for the next
// load of the same archive (archivefile.cpp).
sys::Result<Fetched> fetchArchive(const Job& job);

// The transport that begins `text`, else the archive path's.
const Transport& transportOf(std::string_view text);

}  // namespace image
