#include "updater/selfupdate/version_check.h"

#include <algorithm>
#include <thread>

#include "platform/executable_image.h"
#include "platform/os.h"
#include "platform/sha256.h"
#include "plinthkit/logginghelper/logging_helper.h"
#include "updater/selfupdate/address_words.h"
#include "updater/selfupdate/artifact_check.h"
#include "updater/selfupdate/artifact_installation.h"
#include "updater/selfupdate/http_requester.h"
#include "updater/selfupdate/release_download.h"
#include "updater/utilities/json_fields.h"
#include "updater/utilities/quoted_text.h"

namespace updater::selfupdate {

using plinthkit::logginghelper::LogDebug;
using plinthkit::logginghelper::LogError;

const Error errBinaryHashMismatch = Error::Sentinel("new file hash mismatch after patch");

const platform::ExecutableReplacer& executableReplacer() {
  static const platform::ExecutableReplacer replacer(platform::ExecutablePath());
  return replacer;
}

UpdateSteps& DefaultUpdateSteps() {
  static UpdateSteps steps = [] {
    UpdateSteps s;
    // Its error is logged by the check itself and not looked at here.
    s.checkAndExtractArtifacts = [] { checkAndExtractArtifacts(); };
    s.pause = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
    // The release download runs the same artifact check, on this thread,
    // before it downloads a compressed executable.
    s.fetchBin = [](const Updater& u) {
      ReleaseSteps release;
      release.executable_folder = platform::ExecutableFolder();
      release.checkAndExtractArtifacts = DefaultUpdateSteps().checkAndExtractArtifacts;
      return fetchBin(u, release);
    };
    s.oweCleanUp = [] { OweCleanUp(); };
    s.forgetCleanUp = [] { ForgetCleanUp(); };
    return s;
  }();
  return steps;
}

Requester::Result fetch(const Updater& u, const std::string& url) {
  std::string address = WithTimeQuery(url);
  if (!u.Requester) return DefaultHTTPRequester().Fetch(address);
  Requester::Result result = u.Requester->Fetch(address);
  if (!result.err.ok()) return {nullptr, result.err};
  if (!result.body) return {nullptr, Error("Fetch was expected to return non-nil ReadCloser")};
  return result;
}

Error fetchInfo(Updater& u) {
  std::string url = u.ApiURL + QueryEscape(u.CmdName) + "/" + QueryEscape(kPlatformWord) + ".json";
  // The body is owned here and so closed on every way out.
  auto [body, err] = fetch(u, url);
  if (!err.ok()) return err;
  utilities::ParsedJson parsed = utilities::ParseFirstJson(*body);
  if (!parsed.err.ok()) return parsed.err;
  Error decode_err = utilities::DecodeFields(parsed.value, "UpdateInfo",
                                             {utilities::TextField("Version", &u.Info.Version),
                                              utilities::Base64Field("Sha256", &u.Info.Sha256)});
  if (!decode_err.ok()) return decode_err;
  if (u.Info.Sha256.size() != platform::Sha256Digest().size()) return Error("bad cmd hash in info");
  return Error();
}

bool verifySha(std::string_view bytes, const std::vector<uint8_t>& expected) {
  platform::Sha256Digest digest = platform::Sha256(bytes);
  return expected.size() == digest.size() &&
         std::equal(digest.begin(), digest.end(), expected.begin());
}

BinResult fetchAndVerifyFullBin(Updater& u, const UpdateSteps& steps) {
  if (!steps.fetchBin) return {"", Error("the release download is not part of this build")};
  BinResult bin = steps.fetchBin(u);
  if (!bin.err.ok()) return {"", bin.err};
  if (!verifySha(bin.bytes, u.Info.Sha256)) return {"", errBinaryHashMismatch};
  // Whatever its digest, an image that this machine cannot run never takes
  // the program's place: nothing could ever update it again.
  if (Error err = platform::CheckExecutableImage(bin.bytes); !err.ok()) return {"", err};
  return bin;
}

Error update(Updater& u) { return update(u, DefaultUpdateSteps()); }

Error update(Updater& u, const UpdateSteps& steps) {
  const platform::ExecutableReplacer& replacer =
      steps.replacer != nullptr ? *steps.replacer : executableReplacer();
  // 1. The executable's own path must have been found at start.
  if (!replacer.target().err.ok()) return replacer.target().err;
  // 2. Hold the running executable open until the replacement begins.
  auto [held, open_err] = replacer.OpenTarget();
  if (!open_err.ok()) return open_err;
  // 3. What is published.
  if (Error err = fetchInfo(u); !err.ok()) {
    LogError("Error While Fetching Update Info");
    return err;
  }
  // 4. Any other version, older or empty included, is installed.
  if (u.Info.Version == u.CurrentVersion) {
    LogError("No Updates Found");
    return Error("NO_UPDATES");
  }
  // 5. The artifact check runs beside the download; nobody waits for it.
  if (steps.checkAndExtractArtifacts) std::thread(steps.checkAndExtractArtifacts).detach();
  // 6. The artifact check gets a head start on the download.
  if (steps.pause) steps.pause(std::chrono::seconds(10));
  // 7. The release, checked against the announced digest.
  BinResult bin = fetchAndVerifyFullBin(u, steps);
  if (!bin.err.ok()) {
    if (bin.err.Is(errBinaryHashMismatch)) {
      LogDebug("update: hash mismatch from full binary");
    } else {
      LogError("update: fetching full binary : " + bin.err.message());
    }
    return bin.err;
  }
  // 8. Let go of the executable before it moves.
  held->Close();
  // 9. Install; the new image runs from the next start. The clean-up that
  // the cycle owes after it is recorded first, so that a start after a kill
  // or a power cut past this point still does it.
  if (steps.oweCleanUp) steps.oweCleanUp();
  auto [err, rollback_err] = replacer.Replace(std::string_view(bin.bytes));
  if (!err.ok() && steps.forgetCleanUp) steps.forgetCleanUp();
  // 10. A failed roll-back is reported together with what it tried to undo.
  if (!rollback_err.ok()) {
    return Error("update and recovery errors: " + utilities::QuotedText(err.message()) + " " +
                 utilities::QuotedText(rollback_err.message()));
  }
  return err;
}

}  // namespace updater::selfupdate
