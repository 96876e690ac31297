/*
 * Builds throwaway home networks out of Linux network namespaces by running the ip and
 * iptables-legacy commands as child processes, and asks the resulting router questions through
 * miniupnpc. The constructor makes the namespaces and the public bridge, then addRouter wires each
 * router's LAN, WAN and firewall; startRouterDaemon can follow once that stands. The names of
 * created namespaces and the daemon's pid are the state that teardown works from. The free
 * functions at the end need only a namespace name: they run on a short-lived thread inside it and
 * discover the router anew on each call, so they need the daemon running.
 */
#include "network/lab/RouterLab.h"

#include "support/Eventually.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Testing {

namespace {

// An absolute path, because access() in unavailableReason does not search PATH.
const char* MINIUPNPD = "/usr/sbin/miniupnpd";
// The daemon's HTTP port in the router: fixed, the namespace is the lab's own.
const unsigned DAEMON_HTTP_PORT = 5000;

// miniupnpd's tables are the legacy ones.
std::vector<std::string> legacy(const std::string& ns, std::vector<std::string> rule) {
    // The -w option makes iptables wait for the xtables lock instead of failing when another run
    // holds it. The rule is appended as given, so one without -t acts on the filter table.
    std::vector<std::string> command = {"ip", "netns", "exec", ns, "iptables-legacy", "-w"};
    command.insert(command.end(), rule.begin(), rule.end());
    return command;
}

// Starts the program and returns at once; the caller owns the pid and has to reap it with waitpid.
// Standard output and error both go to the given file, or are discarded when the name is empty.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& output) {
    // These pointers borrow from the argument strings, which outlive the call below. The closing
    // null is what marks the end of the vector for the new program.
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = output.empty() ? "/dev/null" : output;
    posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the sink when 2 is
    // made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp returns the error number rather than setting errno, hence strerror(error)
    // below.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("can't start " + arguments[0] + ": " + strerror(error));
    return pid;
}

std::string joined(const std::vector<std::string>& arguments) {
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

// Connects from the calling thread's network namespace, so the caller chooses the viewpoint by
// entering one first. A refused connection is simply false, which suits polling.
bool tcpReachable(const std::string& address, unsigned port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    const bool connected = ::connect(socket, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(socket);
    return connected;
}

// The router, discovered from the calling thread's namespace.
struct Gateway {
    Gateway() {
        int error = 0;
        // Collects answers for 1000 ms over IPv4, with a multicast TTL of 2.
        devices = upnpDiscover(1000, nullptr, "", UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        if (!devices)
            throw std::runtime_error("the lab's router was not discovered");
        char lan[16] = {0};
        if (UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) == 0) {
            // A constructor that throws gets no destructor call, so the device list has to be
            // released here by hand.
            freeUPNPDevlist(devices);
            throw std::runtime_error("the lab's router is no gateway");
        }
    }
    ~Gateway() {
        FreeUPNPUrls(&urls);
        freeUPNPDevlist(devices);
    }
    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    IGDdatas data{};
};

} // namespace

std::string RouterLab::unavailableReason() {
    if (geteuid() != 0)
        return "the router lab needs root (network namespaces and iptables)";
    if (access(MINIUPNPD, X_OK) != 0)
        return std::string("the router lab needs ") + MINIUPNPD + " (Debian's miniupnpd-iptables)";
    if (run({"iptables-legacy", "--version"}) != 0)
        return "the router lab needs iptables-legacy (Debian's iptables)";
    return "";
}

int RouterLab::run(const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(arguments, "");
    int status = 0;
    // A signal handled by this process can interrupt the wait, which says nothing about the child,
    // so the wait is repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by signal is reported as shells do it: SIGKILL, number 9, gives 137. That way a killed
    // command can't pass for a success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void RouterLab::mustRun(const std::vector<std::string>& arguments) {
    const int code = run(arguments);
    if (code != 0)
        throw std::runtime_error("lab command failed (" + std::to_string(code) + "): " + joined(arguments));
}

void RouterLab::addRouter(const std::string& ns, const std::string& lan,
                          const std::vector<std::pair<std::string, std::string>>& hosts,
                          const std::string& wanAddress, const std::string& publicPort,
                          bool resetRefusedTcp) {
    mustRun({"ip", "-n", ns, "link", "add", "br0", "type", "bridge"});
    mustRun({"ip", "-n", ns, "addr", "add", lan + ".1/24", "dev", "br0"});
    mustRun({"ip", "-n", ns, "link", "set", "br0", "up"});
    for (size_t i = 0; i < hosts.size(); ++i) {
        const std::string port = "lan" + std::to_string(i);
        // Both ends of the veth pair are created directly in their namespaces, so every host can
        // call its end eth0 without a clash. The router's ends are numbered: the first host hangs
        // on lan0, the second on lan1.
        mustRun({"ip", "link", "add", "name", "eth0", "netns", hosts[i].first, "type", "veth", "peer", "name",
                 port, "netns", ns});
        mustRun({"ip", "-n", ns, "link", "set", port, "master", "br0"});
        mustRun({"ip", "-n", ns, "link", "set", port, "up"});
        mustRun({"ip", "-n", hosts[i].first, "addr", "add", hosts[i].second + "/24", "dev", "eth0"});
        mustRun({"ip", "-n", hosts[i].first, "link", "set", "eth0", "up"});
        // The route comes last because the kernel accepts a gateway only when it is reachable
        // through an address on a link that is up.
        mustRun({"ip", "-n", hosts[i].first, "route", "add", "default", "via", lan + ".1"});
    }
    // The WAN side, with a public address outside the reserved ranges (miniupnpd refuses those),
    // on the public bridge.
    mustRun({"ip", "link", "add", "name", "wan", "netns", ns, "type", "veth", "peer", "name", publicPort,
             "netns", publicSide});
    // Both routers' public ends live in this one namespace, so publicPort has to differ between
    // them (r0 and r1).
    mustRun({"ip", "-n", publicSide, "link", "set", publicPort, "master", "br0"});
    mustRun({"ip", "-n", publicSide, "link", "set", publicPort, "up"});
    mustRun({"ip", "-n", ns, "addr", "add", wanAddress + "/24", "dev", "wan"});
    mustRun({"ip", "-n", ns, "link", "set", "wan", "up"});
    // Without forwarding the router would answer for itself but pass nothing between br0 and wan.
    mustRun({"ip", "netns", "exec", ns, "sysctl", "-qw", "net.ipv4.ip_forward=1"});

    // The chains miniupnpd fills, hooked in as its iptables_init.sh hooks them, then the
    // router's own rules: masquerade the home network, refuse what the WAN did not ask for.
    mustRun(legacy(ns, {"-t", "nat", "-N", "MINIUPNPD"}));
    mustRun(legacy(ns, {"-t", "nat", "-A", "PREROUTING", "-i", "wan", "-j", "MINIUPNPD"}));
    mustRun(legacy(ns, {"-t", "nat", "-N", "MINIUPNPD-POSTROUTING"}));
    // Placed ahead of MASQUERADE, which ends the walk through the chain for the packets it
    // matches; the daemon's chain would not be reached behind it.
    mustRun(legacy(ns, {"-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MINIUPNPD-POSTROUTING"}));
    mustRun(legacy(ns, {"-t", "nat", "-A", "POSTROUTING", "-o", "wan", "-j", "MASQUERADE"}));
    mustRun(legacy(ns, {"-t", "mangle", "-N", "MINIUPNPD"}));
    mustRun(legacy(ns, {"-t", "mangle", "-A", "PREROUTING", "-i", "wan", "-j", "MINIUPNPD"}));
    mustRun(legacy(ns, {"-t", "filter", "-N", "MINIUPNPD"}));
    // Must be appended before the loop below. Its closing DROP takes whatever still arrives from
    // the WAN, so a jump after it would never be reached and no mapped port would work.
    mustRun(legacy(ns, {"-A", "FORWARD", "-i", "wan", "!", "-o", "wan", "-j", "MINIUPNPD"}));
    for (const char* chain : {"FORWARD", "INPUT"}) {
        // Comes first so that answers to connections opened from inside get through before the
        // refusals that follow.
        mustRun(legacy(ns, {"-A", chain, "-i", "wan", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED",
                            "-j", "ACCEPT"}));
        // A refused TCP connection is reset, so that the public side learns it at once; otherwise
        // it is dropped as most home routers drop it, and the caller waits.
        if (resetRefusedTcp)
            mustRun(legacy(
                ns, {"-A", chain, "-i", "wan", "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"}));
        // Catches what is left: with resets on, that is everything but TCP, such as UDP.
        mustRun(legacy(ns, {"-A", chain, "-i", "wan", "-j", "DROP"}));
    }
}

RouterLab::RouterLab(int homeNetworks) {
    std::random_device device;
    char text[8];
    // The mask keeps 24 bits, so the text is six hex digits with leading zeros: 0xab12 becomes
    // "00ab12", which fits the buffer with its terminator.
    snprintf(text, sizeof text, "%06x", device() & 0xffffffu);
    suffix = text;
    router = "cvur" + suffix;
    home = "cvuh" + suffix;
    other = "cvuo" + suffix;
    publicSide = "cvup" + suffix;
    std::vector<std::string> namespaces = {router, home, other, publicSide};
    if (homeNetworks > 1) {
        // With one home network these names stay empty, and dropUdp relies on that to skip the
        // second router.
        secondRouter = "cvus" + suffix;
        secondHome = "cvuk" + suffix;
        namespaces.push_back(secondRouter);
        namespaces.push_back(secondHome);
    }
    try {
        for (const std::string& ns : namespaces) {
            mustRun({"ip", "netns", "add", ns});
            // Recorded only after the add succeeded, so cleanup never deletes a namespace of the
            // same name that this lab did not create.
            made.push_back(ns);
            mustRun({"ip", "-n", ns, "link", "set", "lo", "up"});
        }
        // The public side: a bridge that the routers' WAN links join, the public host on it.
        mustRun({"ip", "-n", publicSide, "link", "add", "br0", "type", "bridge"});
        mustRun({"ip", "-n", publicSide, "addr", "add", PUBLIC_HOST + std::string("/24"), "dev", "br0"});
        // The bridge has to stand before addRouter, which attaches each router's WAN link to it.
        mustRun({"ip", "-n", publicSide, "link", "set", "br0", "up"});
        addRouter(router, "10.1.0", {{home, "10.1.0.2"}, {other, "10.1.0.3"}}, FIRST_ROUTER_WAN, "r0", true);
        if (homeNetworks > 1)
            addRouter(secondRouter, "10.2.0", {{secondHome, "10.2.0.2"}}, SECOND_ROUTER_WAN, "r1", false);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the namespaces made so far
        // are removed here. run ignores a failing exit code, which lets the loop go on to the next
        // one.
        for (const std::string& ns : made)
            run({"ip", "netns", "del", ns});
        throw;
    }
}

RouterLab::~RouterLab() {
    // The daemon goes first: a process still inside a namespace keeps it alive even after its name
    // is deleted.
    stopRouterDaemon();
    // Deleting a namespace removes its links, its rules and its end of every veth pair.
    for (const std::string& ns : made)
        run({"ip", "netns", "del", ns});
}

// Inserted at the head with -I, ahead of the rule that accepts established traffic, so UDP flows
// already under way stop too. UPnP discovery is itself UDP, so the router can't be discovered
// after this.
void RouterLab::dropUdp() {
    for (const std::string* ns : {&router, &secondRouter})
        if (!ns->empty())
            for (const char* chain : {"FORWARD", "INPUT", "OUTPUT"})
                mustRun(legacy(*ns, {"-I", chain, "-p", "udp", "-j", "DROP"}));
}

void RouterLab::startRouterDaemon(bool secureMode) {
    // A daemon already running is left as it is, and the secureMode of this call has no effect;
    // stop it first to change the mode.
    if (daemon > 0)
        return;
    const std::string config = folder
                                   .write("miniupnpd.conf", "ext_ifname=wan\n"
                                                            "listening_ip=br0\n"
                                                            "http_port=" +
                                                                std::to_string(DAEMON_HTTP_PORT) +
                                                                "\n"
                                                                "enable_natpmp=no\n"
                                                                "enable_upnp=yes\n"
                                                                "secure_mode=" +
                                                                (secureMode ? "yes" : "no") +
                                                                "\n"
                                                                "system_uptime=no\n"
                                                                "uuid=3e1f0c7a-52d4-4b8e-9a61-" +
                                                                suffix +
                                                                "abcdef\n"
                                                                "allow 1024-65535 10.1.0.0/24 1024-65535\n"
                                                                "deny 0-65535 0.0.0.0/0 0-65535\n")
                                   .string();
    // The -d option keeps miniupnpd in the foreground, and ip netns exec replaces itself with the
    // command, so this pid is the daemon's own and signals reach it. It is stored before the wait
    // below, so a daemon that never serves can still be stopped.
    daemon =
        spawn({"ip", "netns", "exec", router, MINIUPNPD, "-d", "-f", config, "-P", folder.str() + "/pid"},
              folder.str() + "/miniupnpd.log");
    // The port is probed from inside the router, since the calling thread has no route into the
    // lab.
    const bool serving = eventually(
        [&] { return inNamespace(router, [] { return tcpReachable("10.1.0.1", DAEMON_HTTP_PORT); }); });
    if (!serving)
        throw std::runtime_error("miniupnpd did not start: " +
                                 TempDir::read(folder.path() / "miniupnpd.log"));
}

void RouterLab::stopRouterDaemon() {
    if (daemon <= 0)
        return;
    kill(daemon, SIGTERM);
    int status = 0;
    // WNOHANG makes each poll return at once; the daemon's pid comes back only when it has ended
    // and been reaped.
    const bool ended = eventually([&] { return waitpid(daemon, &status, WNOHANG) == daemon; });
    if (!ended) {
        kill(daemon, SIGKILL);
        // Waiting without a limit is fine here, as SIGKILL can't be ignored, and it keeps a zombie
        // from staying behind.
        waitpid(daemon, &status, 0);
    }
    // Makes a second stop do nothing and lets startRouterDaemon start a new daemon.
    daemon = -1;
}

void RouterLab::changeHomeAddress(const std::string& from, const std::string& to) {
    mustRun({"ip", "-n", home, "addr", "del", from + "/24", "dev", "eth0"});
    mustRun({"ip", "-n", home, "addr", "add", to + "/24", "dev", "eth0"});
    // Removing the old address can take the default route with it; replace works whether or not
    // the route is still there.
    mustRun({"ip", "-n", home, "route", "replace", "default", "via", "10.1.0.1"});
}

// Only the calling thread moves, and nothing here brings it back. Threads it starts afterwards
// inherit the namespace, so inNamespace uses a thread that ends with the work.
void enterNamespace(const std::string& name) {
    const std::string path = "/run/netns/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("can't open " + path + ": " + strerror(errno));
    const int result = setns(fd, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    close(fd);
    if (result != 0)
        throw std::runtime_error("can't enter " + path + ": " + strerror(error));
}

// Takes at least the discovery second. An undiscovered router is an exception, whereas an
// unsuccessful query is an empty result.
std::optional<RouterRule> routerRule(const std::string& hostNamespace, unsigned port) {
    return inNamespace(hostNamespace, [&]() -> std::optional<RouterRule> {
        Gateway gateway;
        // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
        char client[16] = {0};
        char internalPort[8] = {0};
        const std::string external = std::to_string(port);
        if (UPNP_GetSpecificPortMappingEntry(gateway.urls.controlURL, gateway.data.first.servicetype,
                                             external.c_str(), "TCP", nullptr, client, internalPort, nullptr,
                                             nullptr, nullptr) != UPNPCOMMAND_SUCCESS)
            return std::nullopt;
        return RouterRule{client, internalPort};
    });
}

int addRouterRule(const std::string& hostNamespace, const std::string& client, unsigned port) {
    return inNamespace(hostNamespace, [&] {
        Gateway gateway;
        // The same number serves as external and internal port: 6600 leads to client:6600. The
        // client need not be the asking host, which lets a test try a rule for someone else.
        const std::string p = std::to_string(port);
        return UPNP_AddPortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, p.c_str(),
                                   p.c_str(), client.c_str(), "another program", "TCP", nullptr, nullptr);
    });
}

// Returns the library's result code, 0 for success, and leaves judging a refusal to the caller.
int deleteRouterRule(const std::string& hostNamespace, unsigned port) {
    return inNamespace(hostNamespace, [&] {
        Gateway gateway;
        const std::string p = std::to_string(port);
        return UPNP_DeletePortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, p.c_str(),
                                      "TCP", nullptr);
    });
}

} // namespace Velmora::Testing
