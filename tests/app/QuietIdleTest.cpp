// Programs with nothing to do leave the central server alone: three users' programs, every pair
// buddies, each backs up a file to both others over loopback; once all of it is held, the stand-in
// (its own program over TLS, counting what it receives by operation) hears from them no more than
// one push check a period each and no SOAP call at all.

#include "support/QuietInstallations.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

TEST(QuietIdle, BuddiesWithNothingToDoMakeOnlyTheirPushChecks) {
    const char* bin = std::getenv("CORVANE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    if (!fs::exists(std::string(bin) + "/xdelta3"))
        GTEST_SKIP() << "xdelta3 or the wrapper is missing";
    Testing::TempDir root;
    Testing::TestCertificates certificates;
    // A push period of 2 s, so that a short window holds several.
    constexpr int PERIOD_MS = 2000;
    Testing::QuietInstallations users(root, certificates, 3,
                                      "<SUPERNODE_PUSH_PAUSE_MS>" + std::to_string(PERIOD_MS) +
                                          "</SUPERNODE_PUSH_PAUSE_MS>");
    const std::string failure = users.start();
    ASSERT_EQ(failure, "");
    const std::string missing = users.waitUntilAllBackedUp(std::chrono::minutes(3));
    ASSERT_EQ(missing, "") << users.logs();

    // The start's own calls (the handshake, the buddies coming online and their details) are over
    // once a whole window passes without a SOAP call; the loop this test guards never lets that
    // happen.
    constexpr auto WINDOW = std::chrono::seconds(12);
    Testing::RequestCounts quiet;
    Testing::RequestCounts before = users.counts();
    ASSERT_FALSE(before.empty()) << "the stand-in gave no counts";
    const auto settleBy = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        const auto windowStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(WINDOW);
        const Testing::RequestCounts after = users.counts();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
        quiet = Testing::countsBetween(before, after);
        before = after;
        if (Testing::soapCallsOf(quiet) == 0) {
            // One check a period for each program, and one more for a window that does not start
            // on a check.
            const double allowed = static_cast<double>(users.size()) * (seconds * 1000.0 / PERIOD_MS + 1.0);
            EXPECT_LE(static_cast<double>(Testing::pushChecksOf(quiet)), allowed) << Testing::describe(quiet);
            EXPECT_GE(Testing::pushChecksOf(quiet), users.size()) << "every program still checks";
            break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), settleBy)
            << "SOAP calls go on with nothing to do: " << Testing::describe(quiet) << "\n"
            << users.logs();
    }
}

} // namespace
} // namespace Velmora
