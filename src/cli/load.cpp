/*
 * Loads an image into the store: the arguments fill a LoadFlagValues, which is checked and turned
 * into LoadOptions for the store's Load. Mistakes in the arguments are reported before the store
 * is opened. While Load runs it calls back into a progress line on standard error; the one line of
 * result goes to standard output.
 */
#include <unistd.h>

#include <optional>

#include "cli/cli.h"
#include "cli/fetch.h"
#include "cli/load_flags.h"
#include "cli/progress.h"
#include "image/image.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace cli {

namespace {

// The entries point at members, not at an object, so the table holds no state until bindFlags
// joins it to one. Defaults are those of LoadFlagValues: verifyTls starts as true, so only
// --tls-verify=false changes anything.
constexpr LoadFlag loadFlagTable[] = {
    {.names = {"-i", "--input"},
     .type = Text{&LoadFlagValues::input},
     .value = "ARCHIVE|REF",
     .help = "rootfs archive to import",
     .complete = Complete::Archives},
    {.names = {"--name"},
     .type = Text{&LoadFlagValues::name},
     .value = "NAME",
     .help = "image name (default: derived from the archive file name)"},
    {.names = {"--if-missing"},
     .type = Bool{&LoadFlagValues::ifMissing},
     .help = "an image of that name is no error: keep it"},
    {.names = {"--replace"},
     .type = Bool{&LoadFlagValues::replace},
     .help = "load the new version in place of an image of that name"},
    // For docker:// only: every other source is read without a registry.
    {.names = {"--tls-verify"},
     .type = Bool{&LoadFlagValues::verifyTls},
     .help = "verify the registry's TLS certificate (default true)",
     .complete = Complete::Booleans},
};

}  // namespace

// The table has static storage, so the span stays valid for any caller.
std::span<const LoadFlag> loadFlags() { return loadFlagTable; }

int loadCmd(const Args& args) {
  LoadFlagValues opts;
  FlagSet flags = bindFlags(loadFlags(), opts);
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  const std::string& input = opts.input;
  // Not const: a derived name is written here further down.
  std::string& name = opts.name;
  const bool ifMissing = opts.ifMissing, replace = opts.replace;
  // An empty value, as in "--input=", counts as none given.
  if (input.empty()) return fail(sys::Error("load needs -i ARCHIVE"));
  if (!flags.Args().empty()) return fail(sys::Errorf("unexpected argument %q", flags.Args()[0]));
  // Both set the same option below, where the later assignment would silently win.
  if (ifMissing && replace) return fail(sys::Error("--if-missing and --replace cannot be used together"));
  if (input == store::StandardInput) {
    if (name.empty())
      return fail(sys::Error("load -i - needs --name NAME: an archive on standard input has no file name"));
    if (::isatty(STDIN_FILENO))
      return fail(sys::Error("load -i - reads the archive from standard input, which is a terminal"));
  }
  store::LoadOptions options;
  // With neither flag, the default of LoadOptions stands.
  if (ifMissing) options.existing = store::OnExisting::Keep;
  if (replace) options.existing = store::OnExisting::Replace;
  auto fetch = fetchOptions();
  if (!fetch) return fail(fetch.error());
  options.fetch = *fetch;
  // Set after the copy above, which would overwrite it.
  options.fetch.VerifyTls = opts.verifyTls;
  // A derived name is validated by Load like a given one, after the store
  // root is known, so a missing home is reported first.
  if (name.empty()) name = image::DefaultImageName(input);
  auto st = store::Default();
  if (!st) return fail(st.error());
  // On a terminal, a progress line shows how far tar has read the archive,
  // what skopeo has copied, and how far each layer has been applied.
  std::optional<ProgressLine> progress;
  // Standard error is what counts: with only standard output redirected, the progress still shows
  // and the file gets just the result.
  if (::isatty(STDERR_FILENO)) {
    progress.emplace(STDERR_FILENO);
    // Captures `progress` by reference, which holds because Load is called while it is in scope.
    options.observe = [&](const store::LoadProgress& p) {
      using Step = store::LoadProgress::Step;
      switch (p.Doing) {
        case Step::Reading:
          // Given a size of 0, Show would cap the bytes read at 0 and claim 100%.
          if (p.Size == 0)
            progress->ShowUnsized("Loading", p.Read);
          else
            progress->Show("Loading", p.Read, p.Size);
          break;
        case Step::Copying: progress->ShowCopying(p.Source, p.Read); break;
        case Step::Applying:
          // ProgressLine tells steps apart by this text, so going from layer 1 to layer 2 restarts
          // the rate.
          progress->Show(sys::Format("Applying layer %d of %d", p.Layer, p.Layers), p.Read, p.Size);
          break;
      }
    };
  }
  auto loaded = st->Load(input, name, options);
  // Comes before the error or the result is printed, which would otherwise land on the progress
  // line.
  if (progress) progress->Erase();
  if (!loaded) return fail(loaded.error());
  const bool kept = *loaded == store::LoadResult::AlreadyLoaded;
  // An image that was kept also ends with status 0; only the text differs.
  sys::WriteAll(STDOUT_FILENO, sys::Format(kept ? "Image already loaded: %s\n" : "Loaded image: %s\n", name));
  return 0;
}

}  // namespace cli
