// The update step: asks the update server which version of the updater is
// published (the update info manifest, TARNUpdate/windows-amd64.json under
// ApiURL), and when it differs from the running one, has the release
// downloaded, checks its SHA-256 digest and replaces the executable on disk.
// The new executable runs from the next start.
//
// The update cycle calls update() at most once per run, on the main thread,
// after the replacer's precheck. It writes Updater::Info, which keeps the
// published values also when the update later fails.
//
// The artifact check and the release download are steps of their own that the
// program hands in through UpdateSteps; tests hand in fakes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/replacer.h"
#include "updater/selfupdate/updater.h"

namespace updater::selfupdate {

// "new file hash mismatch after patch": the downloaded executable's digest is
// not the announced one. Recognised by identity (Error::Is).
extern const Error errBinaryHashMismatch;

// The replacer aimed at the running executable, as found at process start.
const platform::ExecutableReplacer& executableReplacer();

struct BinResult {
  std::string bytes;  // the whole uncompressed executable
  Error err;
};

// What the update step calls outside itself.
struct UpdateSteps {
  // The artifact check, started on a detached thread of its own once a
  // different version is published; not waited for. Empty: none is started.
  std::function<void()> checkAndExtractArtifacts;
  // The release download of Info.Version. Empty: the update ends with an
  // error before anything is downloaded or replaced.
  std::function<BinResult(const Updater&)> fetchBin;
  // The wait between starting the artifact check and the download.
  std::function<void(std::chrono::seconds)> pause;
  // Replaces the executable; empty means executableReplacer().
  const platform::ExecutableReplacer* replacer = nullptr;
  // The durable record of the clean-up that a replaced executable leaves
  // owed (artifact_installation.h): made just before the replacement and
  // taken back when the replacement fails. Empty: no record.
  std::function<void()> oweCleanUp;
  std::function<void()> forgetCleanUp;
};

// The steps of this program: the artifact check of artifact_check.h, a pause
// that sleeps for real, and the release download of release_download.h from
// the executable's folder, which runs the checkAndExtractArtifacts found here
// at that moment, on its own thread, before it downloads a fresh compressed
// executable.
UpdateSteps& DefaultUpdateSteps();

// None when the new executable was installed; "NO_UPDATES" when the published
// version equals CurrentVersion; otherwise the first failure.
Error update(Updater& u);
Error update(Updater& u, const UpdateSteps& steps);

// Fetches the update info manifest into u.Info. "bad cmd hash in info" when
// its digest is not 32 bytes.
Error fetchInfo(Updater& u);

// GETs `url` with the time query added, through u.Requester or, when that is
// empty, the default HTTPRequester.
Requester::Result fetch(const Updater& u, const std::string& url);

// The release's bytes from steps.fetchBin, when their digest is u.Info.Sha256;
// otherwise errBinaryHashMismatch.
BinResult fetchAndVerifyFullBin(Updater& u, const UpdateSteps& steps);

// True when the SHA-256 digest of `bytes` is `expected` (length and content).
bool verifySha(std::string_view bytes, const std::vector<uint8_t>& expected);

}  // namespace updater::selfupdate
