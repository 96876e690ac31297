#pragma once
// The start-up decision whether the stored data needs checks, from the two marker files and the
// command line, and the run of the chosen checks.
//
// A run that ends cleanly leaves "cleanshutdown" and no "checkdoneonce", so the next start checks
// nothing (unless the command line asks). A run that ends otherwise leaves neither, so the next
// start runs the basic checks and leaves "checkdoneonce"; should that run end badly too, the start
// after it finds "checkdoneonce" and runs the full checks. Every start deletes "cleanshutdown".

#include <cstdint>
#include <string>

namespace Velmora {

class ActivityAndProgressCallback;
class ConsistencyChecks;

// 0 no checks, 1 basic, 2 full then basic, 3 as 2 with every stored chunk verified.
inline constexpr int32_t INTEGRITY_CHECKS_NONE = 0;
inline constexpr int32_t INTEGRITY_CHECKS_BASIC = 1;
inline constexpr int32_t INTEGRITY_CHECKS_FULL = 2;
inline constexpr int32_t INTEGRITY_CHECKS_FULL_VERIFY = 3;

// The mode that a start-up option asks for: "-clean" and "-clean2" the full checks, "-clean1" the
// basic ones, "-clean3" the full checks with verification; -1 for any other text.
int32_t integrityCheckModeOfOption(const std::string& option);

// The mode from the markers found and the requested mode: the larger of the derived and the
// requested one.
int32_t integrityCheckMode(int32_t requested, bool cleanShutdownMarker, bool checkRunMarker);

// The start-up step before the integrity checks: when a migration left the SETTINGS value
// "VERSIONS_AUTODELETE_REFRESH" at "1" (it cleared every version's auto-delete flag), the flags are
// rebuilt and the value deleted, both in one exclusive transaction of the main database, so that a
// failed rebuild leaves the request for the next start. True when it ran.
bool refreshAutoDeleteFlagsIfRequested(ConsistencyChecks& checks);

// Removes the partial files of restores that did not finish (removeLeftoverPartialRestoreFiles),
// reads the markers (CLEANSHUTDOWN_FLAG_FILE, CHECK_RUN_LAST_TIME), leaves "checkdoneonce" when
// the last run did not end cleanly, runs the checks of the mode and deletes "cleanshutdown". A
// failing check leaves with its exception, and the markers stay, so the next start checks again.
// Returns the mode.
int32_t doIntegrityChecks(int32_t requested, ConsistencyChecks& checks,
                          ActivityAndProgressCallback* callback);

} // namespace Velmora
