#pragma once
// The desktop program's own local sockets beside the file manager's pipe socket: the second-start
// socket and the shell-notice socket. Each is a Unix stream socket of mode 0600 in a folder only
// this user can use, and every peer's uid is checked, so no other user can send a start request
// or read which files changed.

#include <QString>
#include <string>

namespace Velmora::Frontend::LocalSockets {

// The folder of the pipe socket ($XDG_RUNTIME_DIR, else /tmp/corvane-<uid>, made private);
// throws when the fallback folder is not this user's private folder.
std::string socketFolder();
// "corvane_<user>" + suffix in that folder.
std::string socketPath(const std::string& suffix);

// A listening, non-blocking, close-on-exec socket at the path, mode 0600. A socket file no live
// program answers on is replaced; -1 with errno EADDRINUSE when one answers.
int listenAt(const std::string& path);
// A connected, close-on-exec socket, or -1.
int connectTo(const std::string& path);
// True when the peer of the connection runs as this process's user.
bool peerIsThisUser(int descriptor);
// Accepts one pending connection of this user (others are closed and logged); -1 when none.
int acceptThisUser(int listener);

} // namespace Velmora::Frontend::LocalSockets
