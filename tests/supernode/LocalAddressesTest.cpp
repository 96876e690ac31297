// The addresses an installation tells the central server, on a machine without any network.

#include "supernode/LocalAddresses.h"

#include "platform/Sockets.h"
#include "support/ChildProcess.h"
#include "support/LoopbackOnly.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// With only loopback, the installation advertises 127.0.0.1, where the other installations on
// the machine reach it; with a network, the machine's own addresses as the platform lists them.
TEST(LocalAddresses, AMachineWithOnlyLoopbackAdvertisesTheLoopbackAddress) {
    setAdvertisedLocalAddresses(nullptr);
    const std::vector<std::string> platform = Platform::getLocalIPAddresses();
    if (!platform.empty()) {
        EXPECT_EQ(getAdvertisedLocalAddresses(), platform);
    }
    const int result = Testing::runInChild([] {
        std::string why;
        if (!Testing::enterLoopbackOnlyNetwork(why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return 77;
        }
        if (!Platform::getLocalIPAddresses().empty())
            return 10;
        return getAdvertisedLocalAddresses() == std::vector<std::string>{"127.0.0.1"} ? 0 : 11;
    });
    if (result == 77)
        GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(result, 0) << "10 the platform lists an address, 11 not 127.0.0.1 alone";
}

} // namespace
} // namespace Velmora
