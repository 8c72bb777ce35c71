/*
 * Looks up the first argument in two tables of words and calls the matching handler with the
 * arguments after it; the handler's result is passed back as Main's own. Help that was asked for
 * goes to standard output with result 0. Without a command, or with a word found in neither table,
 * the same text goes to standard error and the result is 125.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <span>

#include "cli/run_flags.h"
#include "sys/fd.h"
#include "sys/format.h"

namespace cli {
namespace {

// From the build (cmake/version.cmake).
constexpr std::string_view Version = KESTRUNE_VERSION;

// The usage text around its "Run flags:" lines, which the flag table writes.
constexpr std::string_view usageHead =
    "kestrune \u2014 runs a command in a bwrap sandbox with its own root, /proc, /dev, /tmp, PIDs and uid.\n"
    "It does not isolate the network, resource use or the host paths you bind in.\n"
    "\n"
    "Usage:\n"
    "  kestrune run [flags] IMAGE COMMAND [ARG...]   run a command in a sandbox\n"
    "  kestrune load -i ARCHIVE|REF [--name NAME]    import a rootfs archive as an image\n"
    "  kestrune save NAME -o FILE                    write an image to one OCI archive file\n"
    "  kestrune images                               list loaded images, one name per line\n"
    "  kestrune rmi NAME...                          remove images from the store\n"
    "  kestrune inspect NAME...                      show what the store knows of images, as JSON\n"
    "  kestrune doctor [TARGET_DIR]                  check whether this host can run sandboxes\n"
    "  kestrune version                              print the version\n"
    "\n"
    "Run flags:\n";
constexpr std::string_view usageTail =
    "\n"
    "The store lives in $KESTRUNE_HOME (default ~/.kestrune).\n";

// Arguments after the word are ignored, so "version extra" still prints and returns 0.
int versionCmd(const Args&) {
  sys::WriteAll(STDOUT_FILENO, sys::Format("kestrune %s\n", Version));
  return 0;
}

int helpCmd(const Args&) {
  usage(STDOUT_FILENO);
  return 0;
}

struct Command {
  std::string_view word;
  int (*handler)(const Args&);
};

// Matched as whole words, byte for byte.
constexpr Command commands[] = {
    {"run", runCmd},           {"load", loadCmd},       {"save", saveCmd},     {"images", imagesCmd},
    {"rmi", rmiCmd},           {"inspect", inspectCmd}, {"doctor", doctorCmd}, {"version", versionCmd},
    {"--version", versionCmd}, {"help", helpCmd},       {"-h", helpCmd},       {"--help", helpCmd},
};

// Commands for kestrune's own parts, not for users: the usage text names none.
constexpr Command internalCommands[] = {
    {"__spank-step", spankStepCmd},
};

}  // namespace

// The head ends with its "Run flags:" line and the tail opens with a blank one, so the table's
// lines fit between them without separators.
void usage(int fd) { sys::WriteAll(fd, sys::Format("%s%s%s", usageHead, runFlagUsage(), usageTail)); }

// Handing back the status lets a handler end with "return fail(error)".
int fail(const sys::Error& error) {
  sys::WriteAll(STDERR_FILENO, sys::Format("kestrune: %v\n", error));
  return exitCLIError;
}

int Main(const Args& args) {
  if (args.empty()) {
    usage(STDERR_FILENO);
    return exitCLIError;
  }
  // Spans let one loop walk two arrays of different lengths. For "load -i a.tar", loadCmd gets
  // {"-i", "a.tar"}.
  for (const auto& table : {std::span<const Command>(commands), std::span<const Command>(internalCommands)})
    for (const Command& c : table)
      if (args[0] == c.word) return c.handler(Args(args.begin() + 1, args.end()));
  // An empty first argument also ends up here, since it equals no word; the quotes make it
  // visible.
  sys::WriteAll(STDERR_FILENO, sys::Format("kestrune: unknown command %q\n\n", args[0]));
  usage(STDERR_FILENO);
  return exitCLIError;
}

}  // namespace cli
