// The soak's short form, in the default run (app/SoakRun.h); the long form is in
// app/long/SoakLongTest.cpp.

#include "app/SoakRun.h"

TEST(Soak, ThreeBuddiesChangeIdleAndRestoreInShort) {
    Velmora::Soak::Run(Velmora::Soak::SHORT).run();
}
