// kestrune save NAME -o FILE
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "cli/cli.h"
#include "cli/progress.h"
#include "cli/save_flags.h"
#include "store/store.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace cli {
namespace {

// Whether `path` leads to our standard output (/dev/stdout, /dev/fd/1).
bool sameAsOutput(const std::string& path) {
  struct stat named, out;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
         named.st_ino == out.st_ino;
}

constexpr SaveFlag saveFlagTable[] = {
    {.names = {"-o", "--output"},
     .type = Text{&SaveFlagValues::output},
     .value = "FILE",
     .help = "the OCI archive file to write (- for standard output)",
     .complete = Complete::Files},
};

}  // namespace

std::span<const SaveFlag> saveFlags() { return saveFlagTable; }

int saveCmd(const Args& args) {
  SaveFlagValues values;
  FlagSet flags = bindFlags(saveFlags(), values);
  const std::string& output = values.output;
  if (auto parsed = flags.Parse(args); !parsed) return fail(parsed.error());
  // The flags may come before the name or after it, as the usage line has them.
  std::string name;
  if (!flags.Args().empty()) {
    name = flags.Args()[0];
    const Args rest(flags.Args().begin() + 1, flags.Args().end());
    if (auto parsed = flags.Parse(rest); !parsed) return fail(parsed.error());
  }
  if (name.empty()) return fail(sys::Error("save needs an image name"));
  if (output.empty()) return fail(sys::Error("save needs -o FILE"));
  if (!flags.Args().empty()) return fail(sys::Errorf("unexpected argument %q", flags.Args()[0]));
  auto st = store::Default();
  if (!st) return fail(st.error());
  // On a terminal, a progress line shows how much of the image's files
  // has been read.
  std::optional<ProgressLine> progress;
  store::SaveObserver observe;
  if (::isatty(STDERR_FILENO)) {
    progress.emplace(STDERR_FILENO);
    observe = [&](std::uint64_t read, std::uint64_t total) { progress->Show("Saving", read, total); };
  }
  // The archive on our standard output is all that goes there.
  const bool toOutput = output == "-" || sameAsOutput(output);
  auto saved = st->Save(name, output, observe);
  if (progress) progress->Erase();
  if (!saved) return fail(saved.error());
  if (!toOutput) sys::WriteAll(STDOUT_FILENO, sys::Format("Saved image: %s\n", name));
  return 0;
}

}  // namespace cli
