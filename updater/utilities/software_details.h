// SoftwareDetails: one artifact of the application as the artifact manifest
// "windows-amd64.json" describes it. Records exist only as read from a
// manifest (ParseJSONFile); nothing writes them back.
//
// Software ids with a role, compared exactly: "TARN-Updater" (the updater's
// own entry, which the artifact check, installation, launch and clean-up
// pass over), "TARN-ZEL" (the launcher) and "ZEL-Client" (the web-client
// archive). "NA" fills a text field that does not apply to an artifact.
#pragma once

#include <string>

namespace updater::utilities {

struct SoftwareDetails {
  std::string SoftwareID;              // "softwareId"
  std::string ArtifactName;            // "artifactName": the box file name
  std::string HashChecksum;            // "hashChecksum": decimal XXHashChecksum
  std::string CenterInfoURL;           // "centerInfoUrl"
  std::string StatusCheckingURL;       // "statusCheckingUrl": the launcher's status address
  std::string OldFilePath;             // "oldFilePath": the installed copy to compare
  std::string DownloadFilePath;        // "downloadFilePath": the shipped copy
  std::string NewFilePath;             // "newFilePath": the installed copy
  bool RequireStatusChecking = false;  // "requireStatusChecking"

  bool operator==(const SoftwareDetails&) const = default;
};

}  // namespace updater::utilities
