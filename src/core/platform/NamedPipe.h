#pragma once
// The server end of the local connection through which the file manager's extension asks the
// running program about paths and sends it commands. It stands where the design has a named
// pipe: a Unix stream socket named after the user, $XDG_RUNTIME_DIR/corvane_<user> (or
// /tmp/corvane-<uid>/corvane_<user>, a folder of mode 0700), with mode 0600. Only connections of
// the same user are served: the peer's uid is checked (SO_PEERCRED) and another user's connection
// is refused and logged. A socket file left by an instance that died is replaced; one that a live
// instance answers on is left alone.
//
// An instance is one connection: created, waited for until a client connects, read and written,
// then closed. At most MAX_PIPE_INSTANCES exist at once; a connection that arrives while that
// many are in use is refused. Every failure of waiting, reading and writing closes the instance
// before it is raised, so the caller must not close it again.

#include "platform/FilePath.h"

#include <cstddef>
#include <string>

namespace Velmora {
namespace Platform {

struct PipeInstance;
using PipeHandle = PipeInstance*;

inline constexpr int MAX_PIPE_INSTANCES = 50;

// The socket's path for the user this process runs as. Exception "Failed to lookup username" with
// errno when the user has no name.
FilePath getPipePath();

// A new instance, listening once the socket is set up. Exception "Couldn't create named pipe"
// with errno when the socket cannot be made (EADDRINUSE: another instance answers on it) or when
// MAX_PIPE_INSTANCES are in use (EBUSY).
PipeHandle createNamedPipe();
// Blocks until a client of this user connects. Exception "Failed to wait for named pipe to be
// connected" with errno, the instance closed, when waiting fails or the server is stopped.
void waitForPipeClient(PipeHandle pipe);
// One read of at most maxCount bytes; at least 1. Exception "Failed to read from named pipe" with
// errno (EPIPE when the client has closed its end), the instance closed.
size_t readPipe(PipeHandle pipe, void* buffer, size_t maxCount);
// Writes every byte. Exception "Failed to write to named pipe" with errno, the instance closed.
void writePipe(PipeHandle pipe, const void* buffer, size_t count);
void closePipe(PipeHandle pipe);

// Ends the connection of every instance that has a client: its next read or write fails (its
// owner then closes it as after any failure). Instances still waiting are left alone.
void disconnectPipeClients();

// Ends every wait for a client, removes the socket file and closes the listening socket; a later
// createNamedPipe sets it up again.
void stopPipeServer();

} // namespace Platform
} // namespace Velmora
