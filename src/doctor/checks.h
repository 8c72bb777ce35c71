// The sandbox checks (is bubblewrap here, and can it build the kind of
// sandbox kestrune runs in) and the tool checks (can images be unpacked).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "doctor/host.h"
#include "doctor/report.h"

namespace doctor {

// The probe, run in the sandbox that `run` builds on the host's root: a
// script that prints the uid inside, the uid map and the complaint of a
// write to the read-only root.
const std::vector<std::string>& probeCommand();

// Records one check (no bwrap, its version query failed, or it is too old
// for the sandbox of a run), two (the probe failed) or four (the version and
// the three verdicts on the probe).
void sandboxChecks(Report& report, uid_t selfUID, const Host& host);

// Judges the probe's output as captured: uid 0 on the first line, a uid map
// line mapping 0 to selfUID on the second, and a refused write anywhere.
// Always records exactly three checks; starts nothing.
void EvaluateSandbox(Report& report, std::string_view output, uid_t selfUID);

// Whether the second line of the probe's output matches ^\s*0\s+UID\s+1.
bool uidMapMatches(std::string_view s, uid_t selfUID);

// tar is required, a compression format's own program (zstd) only for the
// archives in that format: one check, and a warning for each of `tools`
// that `path` (the PATH to search) lacks, and one for skopeo, without which
// references cannot be loaded.
void toolChecks(Report& report, const std::string& path, const std::vector<Tool>& tools);

// The store's filesystem must let programs start (noexec fails it), and the
// store should be writable for loads (a warning). Nothing without a store.
void storeChecks(Report& report, const std::string& store);

// The CDI devices that the specs in `dirs` offer, in one line that never
// fails (none when there are no specs), and a warning for each spec that a
// run would leave out or refuse.
void cdiChecks(Report& report, const std::vector<std::string>& dirs);

// Whether `path` (a PATH value) leads to an executable `name`, the way a
// program of ours would be started; starts nothing.
bool installed(const std::string& name, const std::string& path);

}  // namespace doctor
