// The soak's long form, label lab (app/SoakRun.h).

#include "app/SoakRun.h"

TEST(SoakLong, ThreeBuddiesChangeIdleAndRestore) {
    Velmora::Soak::Run(Velmora::Soak::LONG).run();
}
