#pragma once
// The soak of the real programs, in a short form (the default run) and a long one (label lab):
// three installations, every pair buddies, the central server's stand-in over TLS behind a relay
// that counts the connections made to it. Their documents change round after round; one program
// is killed (SIGKILL) and started again, one is stopped while its buddies send it chunks; then
// all idle. What it asserts:
// - every version of every installation reaches both its buddies, also after the kill and the stop;
// - the program stopped while chunks came in ends cleanly (no thread abandoned) and loses nothing;
// - while idle, no program nor the stand-in grows in memory, mappings, threads or descriptors
//   beyond a small allowance between the first and the last sample, and the central server is
//   reached at most once per push-check period per installation (the push check alone, no SOAP
//   call);
// - the logs stay within their bound;
// - a new installation that takes over an account restores from the buddies alone every file,
//   bytes, time and permission bits exact.
//
// The relay is a forked child without threads, so that the test process starts none of its own and
// its forked children may start the core's (support/ProgramHomes.h).

#include "backup/RecoverFiles.h"
#include "root/VelmoraClass.h"
#include "support/AccountSetUp.h"
#include "support/Eventually.h"
#include "support/ProgramHomes.h"
#include "support/QuietInstallations.h"
#include "support/RunningProgram.h"
#include "support/Sanitizers.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Velmora::Soak {

namespace fs = std::filesystem;
using Testing::ProgramHome;
using Testing::RunningProgram;
using Testing::TempDir;
using Testing::valueOf;

// How long and how much.
struct Shape {
    int files;             // documents per installation at the start
    int rounds;            // rounds of changes
    int idleSeconds;       // the idle window
    int idleSamples;       // samples of each process over the idle window (at least 2)
    int pushPauseMs;       // SUPERNODE_PUSH_PAUSE_MS of the programs
    uint64_t logFileBytes; // LOG_FILE_MAX_BYTES of the programs
    uint64_t logsBytes;    // LOGS_MAX_TOTAL_BYTES of the programs
};

// The short form, in the default run: one round of changes with the kill and the stop, a short
// idle window. The long form (label lab): more documents and rounds, five idle minutes sampled
// every half minute.
inline constexpr Shape SHORT{.files = 6,
                             .rounds = 1,
                             .idleSeconds = 12,
                             .idleSamples = 2,
                             .pushPauseMs = 2000,
                             .logFileBytes = 262144,
                             .logsBytes = 1048576};
inline constexpr Shape LONG{.files = 40,
                            .rounds = 4,
                            .idleSeconds = 300,
                            .idleSamples = 11,
                            .pushPauseMs = 5000,
                            .logFileBytes = 262144,
                            .logsBytes = 1048576};

inline int64_t monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A TCP relay on loopback in front of the stand-in that appends the time (monotonic ms) of every
// connection it accepts to a file. A forked child with one poll loop; ended by its PID.
class CountingRelay {
public:
    CountingRelay(uint16_t target, fs::path countsFile) : counts(std::move(countsFile)) {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            serve(target, ready[1]);
            ::_exit(0);
        }
        ::close(ready[1]);
        uint16_t bound = 0;
        if (pid > 0 && ::read(ready[0], &bound, sizeof bound) == static_cast<ssize_t>(sizeof bound))
            port = bound;
        ::close(ready[0]);
    }
    ~CountingRelay() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    CountingRelay(const CountingRelay&) = delete;
    CountingRelay& operator=(const CountingRelay&) = delete;

    // The connections accepted from the time on.
    int connectionsSince(int64_t fromMs) const {
        std::ifstream in(counts);
        int count = 0;
        for (int64_t at; in >> at;)
            count += at >= fromMs ? 1 : 0;
        return count;
    }

    uint16_t port = 0;

private:
    void serve(uint16_t target, int readyPipe) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 64) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ::_exit(1);
        const uint16_t bound = ntohs(address.sin_port);
        if (::write(readyPipe, &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound))
            ::_exit(1);
        ::close(readyPipe);
        std::map<int, int> peer; // each end of a relayed connection to the other
        for (;;) {
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (const auto& [fd, other] : peer)
                watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0)
                continue;
            if (watched[0].revents & POLLIN) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const std::string line = std::to_string(monotonicMs()) + "\n";
                    const int file = ::open(counts.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                    if (file >= 0) {
                        if (::write(file, line.data(), line.size()) < 0) {
                        }
                        ::close(file);
                    }
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(target);
                    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
                        peer[client] = server;
                        peer[server] = client;
                    } else {
                        ::close(server);
                        ::close(client);
                    }
                }
            }
            std::vector<int> ended;
            for (size_t i = 1; i < watched.size(); ++i) {
                if (!watched[i].revents)
                    continue;
                const int from = watched[i].fd;
                if (!peer.count(from))
                    continue;
                char block[65536];
                const ssize_t got = ::read(from, block, sizeof block);
                bool ok = got > 0;
                for (ssize_t sent = 0; ok && sent < got;) {
                    const ssize_t put =
                        ::send(peer[from], block + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
                    ok = put > 0;
                    sent += put > 0 ? put : 0;
                }
                if (!ok)
                    ended.push_back(from);
            }
            for (int fd : ended) {
                auto found = peer.find(fd);
                if (found == peer.end())
                    continue;
                const int other = found->second;
                ::close(fd);
                ::close(other);
                peer.erase(fd);
                peer.erase(other);
            }
        }
    }

    fs::path counts;
    pid_t pid = -1;
};

// What /proc tells of a process.
struct Sample {
    long rssKb = -1;
    long threads = -1;
    long mappings = -1;
    long descriptors = -1;
};

inline Sample sampleOf(pid_t pid) {
    Sample sample;
    if (pid <= 0)
        return sample;
    const fs::path proc = "/proc/" + std::to_string(pid);
    std::ifstream status(proc / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            sample.rssKb = std::stol(line.substr(6));
        else if (line.rfind("Threads:", 0) == 0)
            sample.threads = std::stol(line.substr(8));
    }
    std::ifstream maps(proc / "maps");
    sample.mappings = 0;
    for (std::string line; std::getline(maps, line);)
        ++sample.mappings;
    std::error_code error;
    sample.descriptors = std::distance(fs::directory_iterator(proc / "fd", error), fs::directory_iterator());
    return sample;
}

inline std::string describe(const Sample& sample) {
    return "RSS " + std::to_string(sample.rssKb) + " kB, " + std::to_string(sample.threads) + " threads, " +
           std::to_string(sample.mappings) + " mappings, " + std::to_string(sample.descriptors) +
           " descriptors";
}

// Between the first and the last idle sample: a few threads or descriptors may come and go with a
// work that happens to run, and an allocator keeps some memory; steady growth exceeds these. Under
// a sanitizer the memory is not the program's own (AddressSanitizer keeps up to 256 MiB of freed
// blocks in quarantine), so there only mappings, threads and descriptors count.
inline void expectNoGrowth(const std::string& name, const std::vector<Sample>& samples) {
    ASSERT_GE(samples.size(), 2u);
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    SCOPED_TRACE(name + ": first " + describe(first) + "; last " + describe(last));
    EXPECT_LE(last.threads, first.threads + 3);
    // A thread that waits on descriptors holds wake-up descriptors of its own (two for a pooled
    // thread), which go with it.
    const long threadsMore = last.threads > first.threads ? last.threads - first.threads : 0;
    EXPECT_LE(last.descriptors, first.descriptors + 3 + 2 * threadsMore);
    EXPECT_LE(last.mappings, first.mappings + 24);
    if (!Testing::UNDER_A_SANITIZER) {
        EXPECT_LE(last.rssKb, first.rssKb + 32 * 1024);
    }
}

inline std::string randomContent(std::mt19937& random, size_t size) {
    std::string content(size, '\0');
    for (char& byte : content)
        byte = static_cast<char>(random());
    return content;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

constexpr fs::perms MODES[] = {fs::perms(0600), fs::perms(0640), fs::perms(0700), fs::perms(0755),
                               fs::perms(0444)};

// The programs' connectivity watch first runs this long after a start.
inline constexpr std::chrono::seconds CONNECTIVITY_WATCH_FIRST_RUN{10};

class Run {
public:
    explicit Run(const Shape& shape) : shape(shape) {}

    void run() {
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        if (!fs::exists(std::string(bin) + "/xdelta3"))
            GTEST_SKIP() << "xdelta3 or the wrapper is missing";
        ASSERT_NE(standIn.port, 0u);
        ASSERT_NE(relay.port, 0u);
        for (ProgramHome* home : homes()) {
            ASSERT_NE(home->port, 0u);
            Testing::writeProgramConstants(root, *home, relay.port, certificates, constants());
        }
        ASSERT_EQ(Testing::makeAllBuddies({&anna, &ben, &cleo}), 0)
            << "1 account, 10 not allowed, 11 not watched\n"
            << anna.log() << ben.log() << cleo.log();
        std::mt19937 random(98);
        for (ProgramHome* home : homes())
            for (int n = 0; n < shape.files; ++n)
                writeDocument(*home, random, "doc" + std::to_string(n));
        for (size_t i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(start(i));
        ASSERT_NO_FATAL_FAILURE(waitUntilAllAtBothBuddies("the first backups"));

        for (int round = 0; round < shape.rounds; ++round) {
            ASSERT_NO_FATAL_FAILURE(changeDocuments(random, round));
            if (round == 0) {
                // Killed while its changes are still going out, and started again.
                EXPECT_EQ(programs[2]->stop(SIGKILL), 128 + SIGKILL);
                ASSERT_NO_FATAL_FAILURE(start(2));
            }
            if (round == shape.rounds - 1) {
                // Stopped while its buddies send it their changes: it ends without abandoning a
                // thread (the clean-shutdown flag), and every version still reaches it afterwards.
                const fs::path flag = homes()[1]->folder() / "cleanshutdown";
                fs::remove(flag);
                EXPECT_EQ(programs[1]->stop(SIGTERM), 0) << homes()[1]->err();
                EXPECT_TRUE(fs::exists(flag)) << "a thread had to be abandoned\n" << homes()[1]->log();
                ASSERT_NO_FATAL_FAILURE(start(1));
            }
            ASSERT_NO_FATAL_FAILURE(waitUntilAllAtBothBuddies("round " + std::to_string(round)));
        }

        ASSERT_NO_FATAL_FAILURE(idle());
        ASSERT_NO_FATAL_FAILURE(expectLogsBounded());
        ASSERT_NO_FATAL_FAILURE(restoreFromTheBuddiesAlone());
    }

    ~Run() {
        for (auto& program : programs)
            if (program)
                program->stop(SIGKILL);
    }

private:
    std::string constants() const {
        return "<SUPERNODE_PUSH_PAUSE_MS>" + std::to_string(shape.pushPauseMs) +
               "</SUPERNODE_PUSH_PAUSE_MS><LOG_FILE_MAX_BYTES>" + std::to_string(shape.logFileBytes) +
               "</LOG_FILE_MAX_BYTES><LOGS_MAX_TOTAL_BYTES>" + std::to_string(shape.logsBytes) +
               "</LOGS_MAX_TOTAL_BYTES>";
    }

    std::vector<ProgramHome*> homes() { return {&anna, &ben, &cleo}; }

    void start(size_t i) {
        ProgramHome& home = *homes()[i];
        lastStart = std::chrono::steady_clock::now();
        programs[i] = std::make_unique<RunningProgram>(home.path, std::vector<std::string>{});
        ASSERT_TRUE(programs[i]->waitUntilRunning()) << home.err() << home.log();
    }

    void writeDocument(ProgramHome& home, std::mt19937& random, const std::string& name) {
        const size_t size = 1 + random() % 40000;
        const fs::path relative = fs::path(random() % 2 ? "sub" : ".") / name;
        Testing::saveAsAnEditorDoes(home.watched() / relative, randomContent(random, size),
                                    fs::file_time_type::clock::now() -
                                        std::chrono::hours(1 + random() % 1000),
                                    home.path / "drafts", MODES[random() % 5]);
    }

    // One round: in each installation a document rewritten in its middle, one appended to and a
    // new one; Ben's and Cleo's also rename one (Anna's documents stay put, for her restore's
    // comparison).
    void changeDocuments(std::mt19937& random, int round) {
        for (ProgramHome* home : homes()) {
            std::vector<fs::path> files = Testing::filesBelow(home->watched());
            ASSERT_GE(files.size(), 2u);
            const fs::path edited = home->watched() / files[random() % files.size()];
            std::string content = TempDir::read(edited);
            const size_t middle = content.size() / 2;
            content.replace(middle, std::min<size_t>(200, content.size() - middle),
                            randomContent(random, 200));
            Testing::saveAsAnEditorDoes(edited, content,
                                        fs::last_write_time(edited) + std::chrono::minutes(5),
                                        home->path / "drafts", fs::status(edited).permissions());
            const fs::path appended = home->watched() / files[random() % files.size()];
            if (appended != edited) {
                content = TempDir::read(appended) + randomContent(random, 3000);
                Testing::saveAsAnEditorDoes(appended, content,
                                            fs::last_write_time(appended) + std::chrono::minutes(5),
                                            home->path / "drafts", fs::status(appended).permissions());
            }
            writeDocument(*home, random, "new" + std::to_string(round));
            if (home != &anna) {
                const fs::path renamed = home->watched() / files[random() % files.size()];
                if (fs::exists(renamed))
                    fs::rename(renamed, renamed.parent_path() / ("renamed" + std::to_string(round)));
            }
        }
    }

    // Of the owner's versions, how many the location holds whole, out of all the owner has.
    static bool allAt(const ProgramHome& owner, const std::string& location, std::string* seen) {
        const std::string at = " FROM STOREDFILES WHERE BUDDY = " + quoted(location);
        const std::string versions = valueOf(owner.database(), "SELECT COUNT(*) FROM VERSIONS");
        const std::string held = valueOf(
            owner.database(), "SELECT COUNT(*) FROM (SELECT DISTINCT WF_PATH, WF_TIME, VERSION" + at + ")");
        const std::string chunks = valueOf(owner.database(), "SELECT COUNT(*)" + at);
        const std::string wanted =
            valueOf(owner.database(), "SELECT SUM(M) FROM (SELECT MAX(MAXCHUNKS) AS M" + at +
                                          " GROUP BY WF_PATH, WF_TIME, VERSION)");
        if (seen)
            *seen += owner.id + " at " + location + ": " + held + " of " + versions + " versions, " + chunks +
                     " of " + wanted + " chunks\n";
        return versions != "0" && versions != "-" && held == versions && chunks == wanted;
    }

    // Every version each installation has, at both its buddies; and nothing left to back up
    // (every watched file that exists has its newest version).
    void waitUntilAllAtBothBuddies(const std::string& when) {
        auto complete = [&](std::string* seen) {
            bool all = true;
            for (ProgramHome* owner : homes())
                for (ProgramHome* buddy : homes())
                    if (buddy != owner)
                        all = allAt(*owner, buddy->id, seen) && all;
            for (ProgramHome* home : homes())
                for (const fs::path& relative : Testing::filesBelow(home->watched())) {
                    const std::string path = (home->watched() / relative).string();
                    const bool versioned =
                        valueOf(home->database(),
                                "SELECT COUNT(*) FROM VERSIONS WHERE WF_FILE = " + quoted(path)) != "0";
                    if (!versioned && seen)
                        *seen += home->id + " has no version of " + path + "\n";
                    all = all && versioned;
                }
            return all;
        };
        if (!Testing::eventually([&] { return complete(nullptr); }, std::chrono::milliseconds(300000))) {
            std::string seen;
            complete(&seen);
            FAIL() << when << ": not everything reached both buddies\n" << anna.log() << "\n" << seen;
        }
    }

    void idle() {
        // A program's connectivity watch first runs 10 s after its start and, seeing the machine's
        // addresses for the first time, makes a handshake with the central server due, as it
        // should once after every start. The installations started again in the last round would
        // log on again in the window if it opened before that.
        std::this_thread::sleep_until(lastStart + CONNECTIVITY_WATCH_FIRST_RUN);
        // What was still going out when everything arrived (the last acknowledgements, the status
        // refresh, a push check that a pending activity brought forward, that handshake) ends
        // before the window opens, which on a loaded machine takes a while: the window opens once
        // a stretch of two push periods was as quiet as the window must be, or after a minute
        // whatever came.
        const auto settleBy = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            const Testing::RequestCounts atStart = requestCounts();
            const int64_t start = monotonicMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * shape.pushPauseMs));
            const int64_t stretchMs = monotonicMs() - start;
            const Testing::RequestCounts made = Testing::countsBetween(atStart, requestCounts());
            const bool quiet = relay.connectionsSince(start) <= 3 * (stretchMs / shape.pushPauseMs + 1) &&
                               Testing::soapCallsOf(made) == 0;
            if (quiet || std::chrono::steady_clock::now() > settleBy)
                break;
        }
        std::map<std::string, std::vector<Sample>> samples;
        const Testing::RequestCounts before = requestCounts();
        const int64_t from = monotonicMs();
        for (int n = 0; n < shape.idleSamples; ++n) {
            if (n > 0)
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(shape.idleSeconds * 1000 / (shape.idleSamples - 1)));
            for (size_t i = 0; i < 3; ++i)
                samples[homes()[i]->id].push_back(sampleOf(programs[i]->processId()));
            samples["the stand-in"].push_back(sampleOf(standIn.processId()));
        }
        const int64_t windowMs = monotonicMs() - from;
        const int connections = relay.connectionsSince(from);
        const Testing::RequestCounts during = Testing::countsBetween(before, requestCounts());
        for (const auto& [name, taken] : samples)
            expectNoGrowth(name, taken);
        // The push check once per period, per installation, and nothing else.
        const int64_t bound = 3 * (windowMs / shape.pushPauseMs + 1);
        EXPECT_LE(connections, bound) << connections << " connections to the central server in " << windowMs
                                      << " ms of idling, at most " << bound << " wanted; requests by operation: "
                                      << Testing::describe(during);
        EXPECT_EQ(Testing::soapCallsOf(during), 0u) << "SOAP calls while idle: " << Testing::describe(during);
        std::cout << "[ soak     ] idle " << windowMs << " ms: " << connections
                  << " connections to the central server by 3 installations; requests by operation: "
                  << Testing::describe(during) << "\n";
        for (const auto& [name, taken] : samples)
            std::cout << "[ soak     ] " << name << ": " << describe(taken.front()) << " -> "
                      << describe(taken.back()) << "\n";
        for (size_t i = 0; i < 3; ++i)
            EXPECT_FALSE(programs[i]->exited()) << homes()[i]->id << " ended while idle";
    }

    void expectLogsBounded() {
        for (ProgramHome* home : homes()) {
            uint64_t total = 0;
            for (const auto& entry : fs::directory_iterator(home->folder() / "Logs"))
                total += entry.file_size();
            // The bound, the open file that may pass the size by a line, and the run's first file.
            EXPECT_LE(total, shape.logsBytes + 2 * shape.logFileBytes + 65536) << home->id;
        }
    }

    void restoreFromTheBuddiesAlone() {
        ASSERT_NO_FATAL_FAILURE(waitUntilAllAtBothBuddies("before the restore"));
        const std::vector<fs::path> documents = Testing::filesBelow(anna.watched());
        const std::string versions = valueOf(anna.database(), "SELECT COUNT(*) FROM VERSIONS");
        EXPECT_EQ(programs[0]->stop(SIGTERM), 0) << anna.err();
        ProgramHome newComputer(root, "new-computer", anna.id);
        newComputer.takesOver = true;
        ASSERT_NE(newComputer.port, 0u);
        Testing::writeProgramConstants(root, newComputer, relay.port, certificates, constants());
        ASSERT_EQ(Testing::withRootObject(newComputer, [](VelmoraClass&) { return 0; }), 0)
            << newComputer.log();
        bool learnt = false;
        {
            // Its program learns every file and version from the buddies' lists, and then that the
            // buddies hold them: the versions are recorded before the files' backup status is
            // worked out, and a restore leaves out a file whose status says no-one backs it up.
            RunningProgram program(newComputer.path, {});
            ASSERT_TRUE(program.waitUntilRunning()) << newComputer.err() << newComputer.log();
            const fs::path database = newComputer.database();
            const std::string unheld = "SELECT COUNT(*) FROM WATCHEDFILES WHERE BACKUPSTATUS = 0";
            learnt = Testing::eventually(
                [&] {
                    return valueOf(database, "SELECT COUNT(*) FROM VERSIONS") == versions &&
                           valueOf(database, unheld) == "0";
                },
                std::chrono::milliseconds(300000));
            EXPECT_TRUE(learnt) << valueOf(database, "SELECT COUNT(*) FROM VERSIONS") << " of " << versions
                                << " versions learnt, " << valueOf(database, unheld) << " of "
                                << valueOf(database, "SELECT COUNT(*) FROM WATCHEDFILES")
                                << " files not known to be backed up\n"
                                << newComputer.log();
            EXPECT_EQ(program.stop(SIGTERM), 0) << newComputer.err();
        }
        ASSERT_TRUE(learnt);
        const fs::path into = newComputer.path / "restored";
        const int restored = Testing::withRootObject(newComputer, [&](VelmoraClass&) {
            RecoverFiles restore({}, {FilePath()}, FilePath(anna.watched().string()), FilePath(into.string()),
                                 TimeStamp(std::numeric_limits<int64_t>::max()), nullptr);
            if (restore.getDownloadItems().size() != documents.size() || !restore.getLocalItems().empty())
                return 30;
            return restore.run(nullptr).empty() ? 0 : 32;
        });
        ASSERT_EQ(restored, 0) << "30 not every file to download, 32 restore problems, 142 timed out\n"
                               << newComputer.log();
        EXPECT_EQ(Testing::filesBelow(into), documents);
        Testing::expectRestoredAsTheOriginals(anna.watched(), into, documents);
    }

    const Shape shape;
    TempDir root;
    Testing::TestCertificates certificates;
    // What the stand-in has received by operation, which it writes to this file when asked.
    Testing::RequestCounts requestCounts() {
        return Testing::standInCounts(standIn.processId(), (root.path() / "requests.txt").string());
    }

    Testing::StandInProgram standIn{root, certificates, {"--counts", (root.path() / "requests.txt").string()}};
    CountingRelay relay{standIn.port, root.path() / "connections.txt"};
    ProgramHome anna{root, "anna", "anna"};
    ProgramHome ben{root, "ben", "ben"};
    ProgramHome cleo{root, "cleo", "cleo"};
    std::unique_ptr<RunningProgram> programs[3];
    // When the last of them was started.
    std::chrono::steady_clock::time_point lastStart;
};

} // namespace Velmora::Soak
