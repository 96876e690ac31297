/*
 * Gives the log levels and flush switch values before any settings load.
 */
#include "runtime/Settings.h"

namespace Velmora {

int DEBUG_LEVEL = 4;
int SCREEN_DEBUG_LEVEL = 3;
bool ALLOW_HARD_FLUSHES = true;

} // namespace Velmora
