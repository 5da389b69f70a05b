// The artifact check and the launcher probe.
//
// The check makes sure that every artifact of the artifact manifest
// "./windows-amd64.json" has an intact shipped copy in the downloads folder
// and an installed copy in the framework folder, that the web folder holds
// the unpacked web client, and then starts the launcher. It judges a shipped
// copy by the manifest's checksum (decimal text, compared byte for byte) and
// an installed copy by the shipped copy's checksum; when the framework folder
// holds an updated manifest ("./metabase/ro/framework/windows-amd64.json",
// never written by the system), a differing installed copy is judged by that
// manifest instead. The fetching, copying, unpacking and launching are the
// operations of artifact_installation.h.
//
// Threads: the check is entered on the main thread (update cycle, release
// download) and on the thread that the version check starts. A run holds
// ArtifactFilesLock() from start to end, so two runs, or a run and the
// clean-up after a self-update, never overlap: a later run waits and then
// makes a complete run of its own. The probe reads only the artifact manifest
// and takes no lock.
#pragma once

#include <chrono>
#include <vector>

#include "plinthkit/error.h"
#include "updater/utilities/software_details.h"

namespace updater::selfupdate {

using plinthkit::Error;
using utilities::SoftwareDetails;

inline constexpr char kUpdatedManifest[] = "./metabase/ro/framework/windows-amd64.json";

// How long the probe waits for the launcher. The probe runs on the main
// thread before the console's event loop, so a launcher that accepts the
// connection and never answers must not hold it for ever; a launcher that is
// busy starting up still has half a minute to begin its answer.
struct ProbeLimits {
  std::chrono::milliseconds connect{10000};  // making the connection
  std::chrono::seconds silence{30};          // no byte arriving, also before the answer begins
  std::chrono::milliseconds total{60000};    // the whole probe
};

// True when the launcher answers at the status address of the manifest's
// first "TARN-ZEL" entry, whatever the answer's status; false when no answer
// comes (refused, unreachable, no usable address, a limit reached). Only the
// beginning of the answer is waited for: its body is never read.
bool checkZELStatus();
bool checkZELStatus(const ProbeLimits& limits);

// One run of the check. Returns the artifact manifest's read or decode error,
// after which nothing is done; an updated manifest that cannot be read is
// logged and the run goes on without it.
Error checkAndExtractArtifacts();

// The two modes of the check, on the entries of the artifact manifest (and of
// the updated manifest). Callers hold ArtifactFilesLock().
void artifactsCheckingWithoutUpdatedJSON(const std::vector<SoftwareDetails>& entries);
void artifactsCheckingWithUpdatedJSON(const std::vector<SoftwareDetails>& entries,
                                      const std::vector<SoftwareDetails>& updated);

// Refills the web folder from the shipped copy of every "ZEL-Client" entry of
// the updated manifest and gives its last "TARN-ZEL" entry (an entry with
// every field empty when there is none).
SoftwareDetails extractOldDownloads(const std::vector<SoftwareDetails>& updated);

}  // namespace updater::selfupdate
