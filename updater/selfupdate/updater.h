// The self-update state of one run.
//
// Start-up makes one Updater, fills it and hands it by reference to the
// update cycle, which works on it on the main thread; after the cycle the
// console refresh reads it. Only the main thread writes it, so no lock guards
// it. Every field but Info keeps its start-up value for the whole run.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "plinthkit/error.h"

namespace updater::selfupdate {

using plinthkit::Error;

// Turns an address into a readable body. The update step fetches the update
// info manifest through it; an Updater without one uses the default HTTP
// requester.
class Requester {
 public:
  virtual ~Requester() = default;

  struct Result {
    std::unique_ptr<std::istream> body;  // owned, and so closed, by the caller
    Error err;
  };
  virtual Result Fetch(const std::string& url) = 0;
};

// What the update info manifest announces: the published version and the
// SHA-256 digest of its uncompressed executable.
struct UpdateInfo {
  std::string Version;
  std::vector<uint8_t> Sha256;
};

struct Updater {
  std::string CurrentVersion;  // "dev" marks a build that never checks
  std::string ApiURL;          // base of the update info manifests, ends with "/"
  std::string CmdName;         // folder of the updater's manifests and releases
  std::string BinURL;          // base of the releases
  std::string DiffURL;         // base of binary patches; only logged
  std::string Dir;             // update folder, relative to the executable's folder, ends with "/"
  bool ForceCheck = false;     // every start is a due check
  std::shared_ptr<::updater::selfupdate::Requester> Requester;  // empty: the default requester
  UpdateInfo Info;             // empty until the update step has fetched it
};

}  // namespace updater::selfupdate
