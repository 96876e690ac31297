/*
 * Runs a prosody chat server as a child process for a test. The constructor picks a port, writes a
 * Lua config into the temporary folder, spawns the server and returns once the port accepts
 * connections, or throws with the server's log. Accounts are then added by running prosodyctl
 * against the same config, so both programs work on the same data folder. The destructor ends the
 * server by the process id kept at its start.
 */
#include "frontend/support/ProsodyServer.h"

#include "support/Eventually.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Velmora::Testing {

namespace {

// Binding to port 0 lets the kernel choose a free port, and getsockname reads the choice back into
// address. The socket is closed before returning so that the server can bind the port itself.
int freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(fd);
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// A completed TCP connect is the whole test; no XMPP is spoken.
bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

std::string quoted(const std::string& text) {
    return "\"" + text + "\"";
}

} // namespace

ProsodyServer::ProsodyServer(const Options& options) {
    c2sPort = freeLoopbackPort();
    const std::string dir = folder.str();
    std::string text;
    // CI runs as root; prosody refuses that unless told.
    text += "run_as_root = true\n";
    text += "pidfile = " + quoted(dir + "/prosody.pid") + "\n";
    text += "data_path = " + quoted(dir + "/data") + "\n";
    text += "certificates = " + quoted(dir + "/certs") + "\n";
    text += "log = { info = " + quoted(dir + "/prosody.log") + " }\n";
    text += "c2s_ports = { " + std::to_string(c2sPort) + " }\n";
    text += "c2s_interfaces = { \"127.0.0.1\" }\n";
    text += "c2s_direct_tls_ports = { }\nlegacy_ssl_ports = { }\n";
    text += "modules_enabled = { \"roster\"; \"saslauth\"; \"tls\"; \"disco\"; \"ping\" }\n";
    // Nothing but the clients' port: parallel tests share the machine.
    text += "modules_disabled = { \"s2s\" }\n";
    text += "authentication = \"internal_hashed\"\n";
    if (!options.certificate.empty()) {
        text += "c2s_require_encryption = true\n";
        text += "ssl = { certificate = " + quoted(options.certificate) +
                "; key = " + quoted(options.certificate) + " }\n";
    } else {
        text += "c2s_require_encryption = false\n";
        // In Lua a later assignment replaces the earlier one, so this list has to name s2s again
        // as well as tls.
        text += "modules_disabled = { \"s2s\"; \"tls\" }\n";
        text += "allow_unencrypted_plain_auth = true\n";
    }
    // The VirtualHost lines come last because prosody applies any setting that follows one to that
    // host alone, not globally.
    for (const std::string& host : options.hosts)
        text += "VirtualHost " + quoted(host) + "\n";
    folder.write("data/.keep", "");
    folder.write("certs/.keep", "");
    config = folder.write("prosody.cfg.lua", text).string();

    run({"prosody", "--config", config}, false);
    if (!eventually([this] { return accepts(c2sPort); }))
        throw std::runtime_error("prosody did not start: " + log());
}

// waitpid with WNOHANG returns 0 while the server still runs and its id once it is reaped. After
// ten seconds without that, SIGKILL and a blocking wait finish it. The folder member is destroyed
// after this body, so the server is gone before its files are.
ProsodyServer::~ProsodyServer() {
    if (server > 0) {
        kill(server, SIGTERM);
        int status = 0;
        if (!eventually([&] { return waitpid(server, &status, WNOHANG) == server; },
                        std::chrono::seconds(10))) {
            kill(server, SIGKILL);
            waitpid(server, &status, 0);
        }
    }
}

void ProsodyServer::registerAccount(const std::string& user, const std::string& host,
                                    const std::string& password) {
    run({"prosodyctl", "--config", config, "register", user, host, password}, true);
}

std::string ProsodyServer::address(const std::string& host) const {
    return host + ":" + std::to_string(c2sPort);
}

std::string ProsodyServer::log() const {
    std::string text;
    for (const char* name : {"prosody.log", "prosody.out"})
        if (std::filesystem::exists(folder.path() / name))
            text += TempDir::read(folder.path() / name);
    return text;
}

// With wait false the child becomes the server that the destructor ends. With wait true the call
// blocks and throws unless the child exits with 0.
void ProsodyServer::run(const std::vector<std::string>& arguments, bool wait) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string output = (folder.path() / (wait ? "prosodyctl.out" : "prosody.out")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must follow the open of stdout: file actions run in order, and this one sends stderr to the
    // same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = -1;
    const int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    if (!wait) {
        server = child;
        return;
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Index 3 is the prosodyctl command, "register" in {"prosodyctl", "--config", config,
    // "register", ...}, so a waited call needs at least four arguments.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " " + arguments[3] + " failed: " + TempDir::read(output));
}

} // namespace Velmora::Testing
