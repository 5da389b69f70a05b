// CenterSpecificUpdateURL: the gateway's answer to the start-up request, the
// service addresses that one centre is to use instead of the built-in ones.
//
// Only ever decoded. The body must be exactly one JSON value; keys match the
// fields exactly or, failing that, without regard to letter case; unknown
// keys are ignored; a null or missing key leaves its field empty; a value of
// the wrong JSON type makes the whole answer undecodable.
#pragma once

#include <string>
#include <string_view>

#include "plinthkit/error.h"

namespace updater::model {

struct CenterSpecificUpdateURL {
  bool IsSpecificURLRequired = false;  // "isSpecificURLRequired": use the addresses below
  std::string UPDATER_API_URL;         // "UPDATER_API_URL"
  std::string UPDATER_BIN_URL;         // "UPDATER_BIN_URL"
  std::string UPDATER_DIFF_URL;        // "UPDATER_DIFF_URL"
  std::string UPDATE_STATUS_URL;       // "UPDATE_STATUS_URL"
  std::string SB_UPDATE_URL;           // "SB_UPDATE_URLs" (with the final lower-case "s")
  std::string ZEL_LIVE_SB_UPDATE_URL;  // "ZEL_LIVE_SB_UPDATE_URL"
};

struct DecodedCenterSpecificUpdateURL {
  CenterSpecificUpdateURL answer;
  plinthkit::Error err;  // set when the body does not decode; `answer` is then not to be used
};

DecodedCenterSpecificUpdateURL DecodeCenterSpecificUpdateURL(std::string_view body);

}  // namespace updater::model
