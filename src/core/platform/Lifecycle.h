#pragma once
// The platform layer's life around the core: started before the root object exists, stopped after
// it has shut down; and the process's working folder, which the root object makes the data
// folder.

#include "platform/FilePath.h"

namespace Velmora {
namespace Platform {

// Makes the process safe for sockets: a write to a connection the peer has closed must fail with
// EPIPE, not kill the process, so SIGPIPE is ignored process-wide. SIGCHLD goes back to its default
// (an ignored one, inherited from the starting program, would lose every child's exit code).
// Failure: Exception "Failed Setting up WinSock!" with the error code.
void init();
// The socket library needs no release here; kept for the root object's shutdown. Never fails.
void shutdownNetworking();
// Releases what the platform services still hold after the root object's shutdown. Never fails.
void shutdown();

// The process's current folder, normalised. Failure: Exception "Can't get CWD" with the error.
FilePath getCurrentWorkingDirectory();
// Failure: Exception "chdir failed" with the error.
void setCurrentWorkingDirectory(const FilePath& path);

} // namespace Platform
} // namespace Velmora
