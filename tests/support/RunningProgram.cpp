#include "support/RunningProgram.h"

#include "support/Eventually.h"
#include "support/ProgramRun.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora::Testing {

namespace fs = std::filesystem;

RunningProgram::RunningProgram(const fs::path& home, const std::vector<std::string>& arguments)
    : RunningProgram(home, arguments, programPath(), {}) {}

RunningProgram::RunningProgram(const fs::path& home, const std::vector<std::string>& arguments,
                               const std::string& program,
                               const std::map<std::string, std::string>& environment)
    : RunningProgram(home, arguments, program, environment, static_cast<uid_t>(-1), static_cast<gid_t>(-1)) {}

RunningProgram::RunningProgram(const fs::path& home, const std::vector<std::string>& arguments,
                               const std::string& program,
                               const std::map<std::string, std::string>& environment, uid_t uid, gid_t gid)
    : out(home / "out.txt") {
    const std::string data = (home / "data").string(), config = (home / "config").string();
    // The program is one per user: each test's program has sockets of its own.
    const std::string runtime = (home / "run").string();
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string outFile = out.string(), errFile = (home / "err.txt").string();
    fs::remove(out);
    const bool asOther = uid != static_cast<uid_t>(-1);
    if (asOther && ::chown(runtime.c_str(), uid, gid) != 0)
        return;
    child = ::fork();
    if (child == 0) {
        if (asOther && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(122);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const auto& [name, value] : environment) {
            if (value.empty())
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (!std::freopen(outFile.c_str(), "w", stdout) || !std::freopen(errFile.c_str(), "w", stderr))
            ::_exit(120);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(121);
    }
}

RunningProgram::~RunningProgram() {
    if (child > 0)
        stop(SIGKILL);
}

bool RunningProgram::waitUntilRunning() {
    return eventually(
               [&] { return TempDir::read(out).find("corvane: running") != std::string::npos || exited(); },
               std::chrono::milliseconds(120000)) &&
           !exited();
}

int RunningProgram::stop(int signal) {
    if (child > 0 && status < 0)
        ::kill(child, signal);
    return wait();
}

int RunningProgram::wait() {
    if (status < 0 && child > 0) {
        int raw = 0;
        ::waitpid(child, &raw, 0);
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    child = -1;
    return status;
}

bool RunningProgram::exited() {
    if (status >= 0)
        return true;
    int raw = 0;
    if (child > 0 && ::waitpid(child, &raw, WNOHANG) == child) {
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return true;
    }
    return false;
}

std::string RunningProgram::threadStates() const {
    if (child <= 0 || status >= 0)
        return {};
    const std::filesystem::path tasks = "/proc/" + std::to_string(child) + "/task";
    std::error_code error;
    std::string text;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        auto read = [&](const char* name) {
            std::ifstream in(task.path() / name);
            std::stringstream content;
            content << in.rdbuf();
            std::string value = content.str();
            while (!value.empty() && value.back() == '\n')
                value.pop_back();
            return value;
        };
        // The state is the field after the name in parentheses, which may itself hold spaces.
        const std::string stat = read("stat");
        const size_t close = stat.rfind(')');
        const std::string state =
            close == std::string::npos || close + 2 >= stat.size() ? "?" : stat.substr(close + 2, 1);
        text +=
            task.path().filename().string() + " " + read("comm") + " " + state + " " + read("wchan") + "\n";
    }
    return text;
}

namespace {

// Every port handed out below is reserved for the process that took it, by a lock on a file named
// after it in one folder that every test process on the machine shares. The lock lasts as long as
// the process: two tests running side by side then never both take one port in the moment between
// the check and the program's bind, nor does one test take a port twice. Where the folder cannot be
// used (another user's, say), the port goes unreserved, as the check alone would leave it.
bool reservedForThisProcess(uint32_t port) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "corvane-test-ports";
    std::error_code ignored;
    if (std::filesystem::create_directory(folder, ignored))
        std::filesystem::permissions(folder, std::filesystem::perms::all | std::filesystem::perms::sticky_bit,
                                     ignored);
    const int lock = ::open((folder / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0)
        return true;
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0)
        return true; // held, and the descriptor kept open, until the process ends
    const bool elsewhere = errno == EWOULDBLOCK;
    ::close(lock);
    return !elsewhere;
}

} // namespace

uint32_t freeLoopbackPort() {
    // Below the range the system hands out to outgoing connections, so that no connection of a
    // test running beside this one takes the port before the program binds it.
    uint32_t lowestEphemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lowestEphemeral;
    const uint32_t first = 10000;
    if (lowestEphemeral <= first + 1000)
        lowestEphemeral = 65536; // an unusual range: any port will do
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<uint32_t> pick(first, lowestEphemeral - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint32_t port = pick(random);
        // Free on every address, as the program binds its buddy server.
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(socket);
        if (bound && reservedForThisProcess(port))
            return port;
    }
    return 0;
}

} // namespace Velmora::Testing
