// The local file server: serves the resource box "executables" over HTTP on
// port 8888 of every address of the machine, for the whole run. The
// program's own box fetch asks it for "http://localhost:8888/" and a box
// file's name.
#pragma once

namespace updater {

constexpr int kLocalServerPort = 8888;

// Starts the local file server. Logs "Starting ZEL Server", finds the box,
// registers the route "/" and opens the listener before it returns, so that
// the box fetch can connect from then on; requests are then served on a
// thread of its own for the rest of the run. When the box cannot be found,
// the listener cannot be opened or serving fails, the failure is logged, the
// fatal line goes to the error stream and the process ends with status 1.
// Called once, from start-up.
void StartServer();

// Ends serving and waits until the server's threads have let go of every
// connection, so that the process can end without a thread still answering.
// Called on the way out of the program; does nothing when no server runs.
void StopServer();

}  // namespace updater
