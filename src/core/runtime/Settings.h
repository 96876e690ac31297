#pragma once
// Process-wide settings: compiled defaults, overridden by constants.xml at start-up and read
// without a lock afterwards.

namespace Velmora {

extern int DEBUG_LEVEL;        // highest level written to the log file
extern int SCREEN_DEBUG_LEVEL; // highest level written to the console stream
extern bool ALLOW_HARD_FLUSHES; // written files are flushed through to the disk

} // namespace Velmora
