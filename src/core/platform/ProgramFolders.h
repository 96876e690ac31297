#pragma once
// The two folders the program starts from: where it is installed and where it keeps the user's
// data.

#include "platform/FilePath.h"

namespace Velmora {
namespace Platform {

// The folder of the running executable (/proc/self/exe), which holds constants.xml, the template
// database, the certificate file and the xdelta3 wrapper. Exception "Can't find the program
// folder" with the error code when the link cannot be read.
FilePath getProgramFolder();

// The user's data folder, "Corvane" in the XDG data folder: $XDG_DATA_HOME/Corvane when
// XDG_DATA_HOME is an absolute path, else $HOME/.local/share/Corvane, with the home folder from
// the password database when HOME is unset or not absolute. Exception "Can't find the home
// folder" when there is none.
FilePath getUserDataFolder();

// The user's home folder: HOME when it is an absolute path, else the password database's entry.
// Exception "Can't find the home folder" when there is none.
FilePath getHomeFolder();

} // namespace Platform
} // namespace Velmora
