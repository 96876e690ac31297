#pragma once
// The switches that the file-manager extension reads: $XDG_CONFIG_HOME/Corvane/shell.conf, a
// key file whose group [Corvane] may hold DisableIconOverlays and DisableContextMenu. A key that is
// present, whatever its value, turns its feature off.

#include <QString>

namespace Velmora::Frontend::ShellSwitches {

inline constexpr const char* DISABLE_ICON_OVERLAYS = "DisableIconOverlays";
inline constexpr const char* DISABLE_CONTEXT_MENU = "DisableContextMenu";

// The switch file's path under the user's configuration folder.
QString switchFilePath();

// True when the key is present in the [Corvane] group; a missing or unreadable file has none.
bool isPresent(const QString& key);

// Writes the key with the value "dummy" (present) or removes it, keeping every other line; the
// file is written whole to a temporary file and renamed over. False when it could not be written.
bool setPresent(const QString& key, bool present);

} // namespace Velmora::Frontend::ShellSwitches
