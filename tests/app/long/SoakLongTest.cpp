// The soak's long form (label lab): more documents, several rounds of changes with a kill and a
// stop, five idle minutes sampled every half minute, the restore from the buddies alone
// (app/SoakRun.h).

#include "app/SoakRun.h"

namespace Velmora {
namespace {

TEST(SoakLong, ThreeBuddiesChangeIdleAndRestore) {
    Soak::Run run(Soak::Shape{.files = 40,
                              .rounds = 4,
                              .idleSeconds = 300,
                              .idleSamples = 11,
                              .pushPauseMs = 5000,
                              .logFileBytes = 262144,
                              .logsBytes = 1048576});
    run.run();
}

} // namespace
} // namespace Velmora
