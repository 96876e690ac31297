// The soak's short form, in the default run: three installations, a round of changes with a kill
// and a stop, a short idle window, the restore from the buddies alone (app/SoakRun.h). The long
// form is in app/long/SoakLongTest.cpp.

#include "app/SoakRun.h"

namespace Velmora {
namespace {

TEST(Soak, ThreeBuddiesChangeIdleAndRestoreInShort) {
    Soak::Run run(Soak::Shape{.files = 6,
                              .rounds = 1,
                              .idleSeconds = 12,
                              .idleSamples = 2,
                              .pushPauseMs = 2000,
                              .logFileBytes = 262144,
                              .logsBytes = 1048576});
    run.run();
}

} // namespace
} // namespace Velmora
