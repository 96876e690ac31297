#pragma once
// Home networks behind UPnP routers, made of network namespaces for one test (root only).
//
//   home  10.1.0.2 ─┐
//                   ├─ br0 10.1.0.1  router  wan 11.0.0.1 ─┐
//   other 10.1.0.3 ─┘                                       ├─ br0 11.0.0.2  public
//   second home 10.2.0.2 ── br0 10.2.0.1  second router  wan 11.0.0.3 ─┘  (with two home networks)
//
// The router masquerades the home network and refuses unsolicited traffic from the WAN side
// (forwarded and to itself) unless miniupnpd forwards it; miniupnpd 2.3.1 runs in it as the lab's
// child. Names carry a random suffix of the run, and everything is removed when the lab goes.

#include "support/TempDir.h"

#include <exception>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <sys/types.h>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace Velmora::Testing {

class RouterLab {
public:
    // Why the lab cannot run here, or empty when it can.
    static std::string unavailableReason();

    static constexpr const char* PUBLIC_HOST = "11.0.0.2";
    static constexpr const char* FIRST_ROUTER_WAN = "11.0.0.1";
    static constexpr const char* SECOND_ROUTER_WAN = "11.0.0.3";

    // One home network, or two behind routers of their own on the same public bridge. The first
    // router resets refused TCP connections, the second drops them.
    explicit RouterLab(int homeNetworks = 1);
    ~RouterLab();
    RouterLab(const RouterLab&) = delete;
    RouterLab& operator=(const RouterLab&) = delete;

    // Starts miniupnpd in the router and waits until it serves. In secure mode a host may map and
    // remove only rules that point to itself.
    void startRouterDaemon(bool secureMode = true);
    void stopRouterDaemon();

    const std::string& homeNamespace() const { return home; }
    const std::string& otherNamespace() const { return other; }
    const std::string& publicNamespace() const { return publicSide; }
    const std::string& routerNamespace() const { return router; }
    // Empty with one home network.
    const std::string& secondHomeNamespace() const { return secondHome; }
    const std::string& secondRouterNamespace() const { return secondRouter; }

    // Every router drops UDP in both directions from now on, as networks that let only TCP through do.
    void dropUdp();

    // Gives the home host another address (its default route follows).
    void changeHomeAddress(const std::string& from, const std::string& to);

    // Runs a command, argument vector, no shell; its exit code.
    static int run(const std::vector<std::string>& arguments);
    // The same; a failure is an exception naming the command.
    static void mustRun(const std::vector<std::string>& arguments);

private:
    void addRouter(const std::string& ns, const std::string& lan,
                   const std::vector<std::pair<std::string, std::string>>& hosts,
                   const std::string& wanAddress, const std::string& publicPort, bool resetRefusedTcp);

    std::string suffix;
    std::string router, home, other, publicSide, secondRouter, secondHome;
    std::vector<std::string> made;
    TempDir folder;
    pid_t daemon = -1;
};

// Moves the calling thread into the named network namespace.
void enterNamespace(const std::string& name);

// Runs the body on a thread of its own that has entered the namespace: sockets it opens live
// there. Exceptions come back to the caller.
template <class Body> auto inNamespace(const std::string& name, Body body) -> decltype(body()) {
    using Result = decltype(body());
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<Result>, int, Result>> result;
    std::thread thread([&] {
        try {
            enterNamespace(name);
            if constexpr (std::is_void_v<Result>) {
                body();
                result = 0;
            } else {
                result = body();
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>)
        return std::move(*result);
}

// What the router says through UPnP, asked from a host of the home network.
struct RouterRule {
    std::string client;
    std::string port;
    bool operator==(const RouterRule&) const = default;
};
// For failure messages.
inline void PrintTo(const RouterRule& rule, std::ostream* out) {
    *out << rule.client << ":" << rule.port;
}
// The rule for the external TCP port, none when the router has none.
std::optional<RouterRule> routerRule(const std::string& hostNamespace, unsigned port);
// Maps the port to that host itself; the router's result code.
int addRouterRule(const std::string& hostNamespace, const std::string& client, unsigned port);
int deleteRouterRule(const std::string& hostNamespace, unsigned port);

} // namespace Velmora::Testing
