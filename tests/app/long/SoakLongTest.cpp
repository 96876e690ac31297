// The soak's long form, label lab (app/SoakRun.h). It runs for about ten minutes, so the test
// command runs it only when asked (CORVANE_SOAK=1); the short form in the app tests always runs.

#include "app/SoakRun.h"

#include <cstdlib>
#include <string>

TEST(SoakLong, ThreeBuddiesChangeIdleAndRestore) {
    const char* asked = std::getenv("CORVANE_SOAK");
    if (!asked || std::string(asked) != "1")
        GTEST_SKIP() << "the long soak runs for about ten minutes: run it with CORVANE_SOAK=1 "
                        "(./test.sh -R SoakLong); its short form always runs";
    Velmora::Soak::Run(Velmora::Soak::LONG).run();
}
