#pragma once
// The settings a user or an administrator may set in constants.xml, as a Markdown document made
// from the keys' own definitions: docs/SETTINGS.md is this text, so it cannot drift from them.

#include <string>

namespace Velmora::Settings {

// The whole document. It builds the defaults (the derived paths from the placeholders DATA and
// PROGRAM for the data and program folders), so it overwrites every setting.
std::string settingsDocument();

} // namespace Velmora::Settings
