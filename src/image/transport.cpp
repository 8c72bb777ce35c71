// The transports of `load -i` (transport.h), and a build from one of them:
// the fetch its transport does, then the assembly of the layout it fetched.
#include "image/transport.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "image/assemble.h"
#include "sys/dirreader.h"
#include "sys/format.h"
#include "sys/fs.h"
#include "sys/path.h"
#include "sys/quote.h"

namespace image {
namespace {

// Only skopeo reaches a registry (docker://) or a containers storage; kestrune
// reads the local layouts and archives itself, as it reads an archive file.
constexpr Transport transports[] = {
    {.prefix = "docker://",
     .naming = Naming::Registry,
     .registry = true,
     .fetch = fetchWithSkopeo,
     .kind = LayoutKind::Oci,
     .inPlace = false,
     .what = "image"},
    {.prefix = "containers-storage:",
     .naming = Naming::Storage,
     .registry = false,
     .fetch = fetchWithSkopeo,
     .kind = LayoutKind::Oci,
     .inPlace = false,
     .what = "image"},
    {.prefix = "oci:",
     .naming = Naming::Local,
     .registry = false,
     .fetch = fetchNothing,
     .kind = LayoutKind::Oci,
     .inPlace = true,
     .what = "image"},
    {.prefix = "oci-archive:",
     .naming = Naming::Local,
     .registry = false,
     .fetch = fetchWithTar,
     .kind = LayoutKind::Oci,
     .inPlace = false,
     .what = "image"},
    {.prefix = "docker-archive:",
     .naming = Naming::Local,
     .registry = false,
     .fetch = fetchWithTar,
     .kind = LayoutKind::Docker,
     .inPlace = false,
     .what = "image"},
};

// Whatever begins with none of them.
constexpr Transport archivePath = {.prefix = "",
                                   .naming = Naming::Archive,
                                   .registry = false,
                                   .fetch = fetchArchive,
                                   .kind = LayoutKind::Flat,
                                   .inPlace = false,
                                   .what = "archive"};

bool isStandardInput(const Input::Parts& in) {
  return in.ref.transport->naming == Naming::Archive && in.ref.path == StandardInput;
}

// The input as messages name it.
std::string shownInput(const Input::Parts& in) { return isStandardInput(in) ? "standard input" : in.source; }

// The refusal of a directory given as an archive; an OCI layout is loaded
// by reference.
sys::Error directoryError(const std::string& dir) {
  struct stat st;
  if (::stat(sys::Join({dir, "oci-layout"}).c_str(), &st) == 0)
    return sys::Errorf("%q is an OCI image layout, not an archive: use oci:%s", dir, dir);
  return sys::Errorf("%q is a directory, not an archive", dir);
}

// A root filesystem with nothing in it is refused, however it was made: tar
// reads blocks of zeros (/dev/zero, a download that never arrived) as the end
// of an archive and succeeds. One we may not read (its archive gave it mode
// 0) is not known to be empty; the sandbox's root may still read it.
sys::Status checkNotEmpty(const Job& job) {
  auto rootfs = openInStaging(job.env.staging, "rootfs");
  if (!rootfs) return {};
  sys::DirReader reader(rootfs->get());
  sys::DirEntryRef e;
  if (reader.Next(&e) || reader.Failure(job.env.staging.path)) return {};
  const std::string_view what = isStandardInput(job.in) ? "archive on" : job.in.ref.transport->what;
  return sys::Fail(sys::Errorf("%s %s holds no files", what, sys::QuoteIfNeeded(job.shown)));
}

}  // namespace

const Transport& transportOf(std::string_view text) {
  for (const Transport& t : transports)
    if (text.starts_with(t.prefix)) return t;
  return archivePath;
}

Input::Input(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
Input::Input(Input&&) noexcept = default;
Input& Input::operator=(Input&&) noexcept = default;
Input::~Input() = default;

const std::string& Input::Source() const { return parts_->source; }

sys::Status Input::Locate() {
  Parts& in = *parts_;
  const Naming naming = in.ref.transport->naming;
  // docker:// and containers-storage: name nothing here, and need no
  // working directory.
  if (naming == Naming::Registry || naming == Naming::Storage || isStandardInput(in)) return {};
  auto abs = sys::Abs(in.ref.path);
  if (!abs) return sys::Fail(abs.error());
  // Any other kind of object passes; tar judges what it can read.
  auto st = sys::Stat(*abs);
  if (!st) return sys::Fail(sys::Errorf("archive: %w", st.error()));
  if (naming == Naming::Archive) {
    if (S_ISDIR(st->st_mode)) return sys::Fail(directoryError(*abs));
    in.source = *abs;
  }
  in.ref.path = std::move(*abs);
  return {};
}

sys::Result<Input> ReadInput(std::string_view text, const FetchOptions& fetch) {
  auto parts = std::make_unique<Input::Parts>(Input::Parts{readReference(text), std::string(text), fetch});
  if (auto checked = checkReference(parts->ref); !checked) return sys::Fail(checked.error());
  if (!fetch.VerifyTls && !parts->ref.transport->registry)
    return sys::Fail(
        sys::Errorf("--tls-verify=false is for images copied from a registry (docker://...); %s is not one",
                    isStandardInput(*parts) ? "standard input" : sys::QuoteIfNeeded(text)));
  return Input(std::move(parts));
}

sys::Status BuildRootFS(const Input& input, const BuildEnv& env, Built* built) {
  const Input::Parts& in = input.parts();
  const Transport& t = *in.ref.transport;
  const Job job{in, env, built, shownInput(in)};
  const std::string rootfs = sys::Join({env.staging.path, "rootfs"});
  if (::mkdirat(env.staging.fd, "rootfs", sys::UmaskDirMode) != 0)
    return sys::Fail(sys::PathError("mkdir", rootfs, errno));
  auto fetched = t.fetch(job);
  if (!fetched) return sys::Fail(fetched.error());
  const std::optional<LayoutAt>& layout = fetched->layout;
  if (layout)
    if (auto made = assembleInStaging(env.staging, *layout, fetched->kind, {in.ref.image, t.inPlace}, job.shown,
                                      env.observe, env.share, built);
        !made)
      return made;
  return checkNotEmpty(job);
}

}  // namespace image
