// Calls on several threads at once, each through its own copy of one prepared proxy, against the
// stand-in server: every reply belongs to the call that asked for it.

#include "standins/SuperNodeStandIn.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

using namespace Velmora;
using Velmora::StandIns::SuperNodeCall;
using Velmora::StandIns::SuperNodeStandIn;

// Both handlers build the reply from the request alone, so a reply that reached the wrong call
// would show. Thread 3 at call 4 sends connectType 304 and must get accountStatus 304 back; at
// call 5 it asks for permissions and must get user_3 and user_3-second. Handlers and the prepared
// proxy are set up before the first thread starts, and the test does not change them afterwards.
TEST(ConcurrentCalls, EightThreadsOfTwentyCallsThroughCopiesOfOneProxy) {
    constexpr int THREADS = 8;
    constexpr int CALLS = 20;
    SuperNodeStandIn server;
    server.on<cv__LogonType>(
        [](SuperNodeCall&, const cv__LogonType& request, cv__LogonResponseType& response) {
            response.publicAddress = request.id + "/" + request.privateAddress;
            response.accountStatus = static_cast<unsigned short>(request.connectType);
            return SOAP_OK;
        });
    server.on<cv__GetMyPermissionsType>([](SuperNodeCall&, const cv__GetMyPermissionsType& request,
                                           cv__GetMyPermissionsResponseType& response) {
        response.accepted = {request.id, request.id + "-second"};
        return SOAP_OK;
    });

    CorvaneSOAPProxy prepared;
    prepared.allowPlainHttpToLoopback();
    prepared.setEndpoint(server.endpoint());

    // The threads only count good replies and leave the expectations to the main thread. The
    // counter is atomic because all eight raise it.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The thread number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and has to live until the joins.
        threads.emplace_back([&, t] {
            for (int c = 0; c < CALLS; ++c) {
                CorvaneSOAPProxy proxy(prepared);
                const std::string id = "user_" + std::to_string(t);
                if (c % 2 == 0) {
                    cv__LogonType request;
                    request.id = id;
                    request.privateAddress = "10.0.0." + std::to_string(c) + ":4000";
                    // The largest value is 718, from thread 7 at call 18, so the cast loses
                    // nothing.
                    request.connectType = static_cast<unsigned short>(t * 100 + c);
                    cv__LogonResponseType response;
                    if (proxy.Logon(&request, response) == SOAP_OK &&
                        response.publicAddress == id + "/" + request.privateAddress &&
                        response.accountStatus == t * 100 + c)
                        ++good;
                } else {
                    cv__GetMyPermissionsType request;
                    request.id = id;
                    cv__GetMyPermissionsResponseType response;
                    if (proxy.GetMyPermissions(&request, response) == SOAP_OK &&
                        response.accepted == std::vector<std::string>{id, id + "-second"})
                        ++good;
                }
            }
        });
    }
    // Joining comes before the count is read, and a thread destroyed while still joinable would
    // end the program.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(good.load(), THREADS * CALLS);
    EXPECT_EQ(server.received().size(), static_cast<std::size_t>(THREADS * CALLS));
}
