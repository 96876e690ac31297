#include "support/QuietInstallations.h"

#include "root/VelmoraClass.h"
#include "runtime/UniqueID.h"
#include "supernode/User.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace Velmora::Testing {

namespace fs = std::filesystem;

namespace {

// A file that is missing or empty gives an empty line, which standInCounts uses as its state
// before the first write.
std::string firstLineOf(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Errors end the count instead of throwing, so a folder that cannot be opened, as when its process
// has gone, counts as 0.
size_t entriesIn(const fs::path& folder) {
    std::error_code failure;
    size_t count = 0;
    for (fs::directory_iterator it(folder, failure), end; !failure && it != end; it.increment(failure))
        ++count;
    return count;
}

} // namespace

// Nothing here throws for a file that cannot be opened: its part of the sample just keeps its
// starting value. The parts are read one after another, not at one instant.
ProcessSample sampleProcess(pid_t pid) {
    ProcessSample sample;
    const fs::path proc = "/proc/" + std::to_string(pid);
    {
        // The command may hold spaces and brackets: the fields follow the last ')'.
        std::ifstream in(proc / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close != std::string::npos) {
            // Skips the bracket and the space after it. For "42 (a) b) S 1" the last ')' is the
            // one after b, so the first field read is S, which is field 3.
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            // state is field 3; utime and stime are 14 and 15.
            for (int number = 3; number <= 15 && fields >> field; ++number) {
                // Both fields count clock ticks: 150 user and 100 system ticks at 100 per second
                // add up to 2.5 seconds.
                if (number == 14 || number == 15)
                    sample.cpuSeconds += std::stod(field) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            }
        }
    }
    std::error_code failure;
    for (fs::directory_iterator it(proc / "task", failure), end; !failure && it != end;
         it.increment(failure)) {
        std::ifstream in(it->path() / "schedstat");
        uint64_t onCpu = 0, waiting = 0, slices = 0;
        // The third number is how many times the thread was given a processor. Only threads alive
        // now are summed, so the total can fall between two samples when a thread ends.
        if (in >> onCpu >> waiting >> slices)
            sample.wakeUps += slices;
        ++sample.threads;
    }
    {
        std::ifstream in(proc / "maps");
        std::string line;
        while (std::getline(in, line))
            ++sample.mappings;
    }
    {
        std::ifstream in(proc / "status");
        std::string line;
        // The number is followed by a unit, at which stoull stops: "VmRSS: 5120 kB" gives 5120.
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0)
                sample.residentKiB = std::stoull(line.substr(6));
    }
    sample.descriptors = entriesIn(proc / "fd");
    return sample;
}

// An empty result means failure, since a successful one holds at least GET.
RequestCounts standInCounts(pid_t standIn, const std::string& countsFile, std::chrono::milliseconds within) {
    // Read before the signal is sent; read afterwards, it might already be the new line, and the
    // wait would run to its deadline.
    const std::string before = firstLineOf(countsFile);
    // kill takes 0 or a negative number as a process group, which could signal the test itself, so
    // such values are turned away first.
    if (standIn <= 0 || ::kill(standIn, SIGUSR1) != 0)
        return {};
    // The file is renamed into place whole, its first line numbering the writes.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (firstLineOf(countsFile) == before) {
        if (std::chrono::steady_clock::now() > deadline)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    RequestCounts counts;
    std::ifstream in(countsFile);
    std::string operation;
    uint64_t count = 0;
    std::string serial;
    in >> operation >> serial;
    // The heading line was consumed above as a word and a serial, which leaves only pairs of a
    // name and a count.
    while (in >> operation >> count)
        counts[operation] = count;
    // Adds the entry only when the file had none; a count that was read stays.
    counts.emplace("GET", 0);
    return counts;
}

// Only operations that grew are kept. From GET 3 to GET 5 with a new Login 1, the result is GET 2
// and Login 1; an unchanged operation is left out.
RequestCounts countsBetween(const RequestCounts& before, const RequestCounts& after) {
    RequestCounts grown;
    for (const auto& [operation, count] : after) {
        auto found = before.find(operation);
        const uint64_t was = found == before.end() ? 0 : found->second;
        if (count > was)
            grown[operation] = count - was;
    }
    return grown;
}

uint64_t pushChecksOf(const RequestCounts& counts) {
    auto found = counts.find("GET");
    return found == counts.end() ? 0 : found->second;
}

uint64_t soapCallsOf(const RequestCounts& counts) {
    uint64_t total = 0;
    for (const auto& [operation, count] : counts)
        if (operation != "GET")
            total += count;
    return total;
}

std::string describe(const RequestCounts& counts) {
    std::string text;
    for (const auto& [operation, count] : counts)
        text += (text.empty() ? "" : ", ") + operation + " " + std::to_string(count);
    return text.empty() ? "none" : text;
}

QuietInstallations::QuietInstallations(const TempDir& root, const TestCertificates& certificates,
                                       size_t users, const std::string& extraConstants)
    : root(root), certificates(certificates), countsFile(root.str() + "/standin-counts.txt"),
      extraConstants(extraConstants) {
    for (size_t i = 0; i < users; ++i)
        homes.push_back(
            std::make_unique<ProgramHome>(root, "user" + std::to_string(i), "user" + std::to_string(i)));
}

QuietInstallations::~QuietInstallations() {
    for (auto& program : programs)
        program->stop(SIGTERM);
    programs.clear();
    if (standIn)
        standIn->stop();
}

std::string QuietInstallations::start() {
    standIn = std::make_unique<StandInProgram>(root, certificates,
                                               std::vector<std::string>{"--counts", countsFile});
    if (standIn->port == 0)
        return "the stand-in did not start";
    for (const auto& home : homes) {
        if (home->port == 0)
            return "no free port for " + home->id;
        writeProgramConstants(root, *home, standIn->port, certificates, extraConstants);
    }
    // The accounts first, so that each can name all the others.
    for (const auto& home : homes)
        if (withRootObject(*home, [](VelmoraClass&) { return 0; }) != 0)
            return "the account of " + home->id + " was not made\n" + home->log();
    for (size_t i = 0; i < homes.size(); ++i) {
        const ProgramHome& home = *homes[i];
        fs::create_directories(home.watched());
        // Written before the folder is watched, so each user has one file to back up from the
        // start.
        std::ofstream(home.watched() / "notes.txt") << "the notes of " << home.id << "\n";
        const int made = withRootObject(home, [&](VelmoraClass&) {
            for (size_t j = 0; j < homes.size(); ++j) {
                if (j == i)
                    continue;
                if (!globalUser->allowBuddyPermission(UniqueID(homes[j]->id)))
                    return 10;
                globalUser->tellServerOfNewBuddy(UniqueID(homes[j]->id));
            }
            return watchDocuments(home);
        });
        if (made != 0)
            return home.id + " could not name its buddies or its documents (" + std::to_string(made) + ")\n" +
                   home.log();
    }
    for (const auto& home : homes) {
        programs.push_back(std::make_unique<RunningProgram>(home->path, std::vector<std::string>{}));
        if (!programs.back()->waitUntilRunning())
            return "the program of " + home->id + " did not start\n" + home->err() + home->log();
    }
    return "";
}

std::string QuietInstallations::waitUntilAllBackedUp(std::chrono::milliseconds within) {
    // Each user's file, a version whose every chunk the user's records show stored at two buddies
    // (all there are with three users): with more buddies the program itself picks the two.
    const size_t copies = std::min<size_t>(2, homes.size() - 1);
    auto missing = [&] {
        std::string lacking;
        for (const auto& home : homes) {
            size_t holding = 0;
            std::string seen;
            for (const auto& other : homes) {
                if (other == home)
                    continue;
                const Rows rows =
                    rowsOf(home->database(), "SELECT COUNT(DISTINCT CHUNK), MAX(MAXCHUNKS) FROM "
                                             "STOREDFILES WHERE BUDDY = '" +
                                                 other->id + "'");
                // Held whole means as many different chunks as the highest MAXCHUNKS: 3 and 3
                // counts, 2 and 3 does not. With nothing stored the query still gives one row,
                // with count 0 and a NULL maximum read as empty. No row at all means the database
                // could not be read yet.
                if (rows.size() == 1 && !rows[0][1].empty() && rows[0][0] != "0" && rows[0][0] == rows[0][1])
                    ++holding;
                else
                    seen += " " + other->id +
                            (rows.empty() ? std::string(" none") : " " + rows[0][0] + "/" + rows[0][1]);
            }
            if (holding < copies)
                lacking += home->id + " held whole by " + std::to_string(holding) +
                           " buddies; the others:" + seen + "\n";
        }
        return lacking;
    };
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const std::string lacking = missing();
        // Checked after the query, so even a wait of zero looks once. At the deadline the text
        // still names who lacks what.
        if (lacking.empty() || std::chrono::steady_clock::now() > deadline)
            return lacking;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

std::string QuietInstallations::logs() const {
    std::string text;
    for (const auto& home : homes)
        text += "--- " + home->id + " ---\n" + home->err() + home->log() + "\n";
    return text;
}

// The ids follow the order of the homes, as start launches the programs in that order.
std::vector<pid_t> QuietInstallations::programProcesses() const {
    std::vector<pid_t> pids;
    for (const auto& program : programs)
        pids.push_back(program->processId());
    return pids;
}

} // namespace Velmora::Testing
