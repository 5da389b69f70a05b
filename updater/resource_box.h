// The resource box "executables": the application's artifacts that the
// program carries inside its own executable (the launcher "ZELLauncher.exe",
// the web-client archive "ZEL.zip", the synchronisation settings
// "sync_client.json" and the artifact manifests "windows-amd64.json" and
// "windows-386.json"), with the folder "ZEL".
//
// main() registers it once, before the start-up sequence and before any other
// thread starts; the local file server serves it for the whole run.
#pragma once

namespace updater {

constexpr char kExecutablesBox[] = "executables";

// Registers the box "executables" over the payload carried by this build. A
// second registration ends the process with status 2.
void registerExecutablesBox();

}  // namespace updater
