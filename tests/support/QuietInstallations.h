#pragma once
// Several users' programs that are each other's buddies, as the idle tests and the idle benchmark
// run them: every program a RunningProgram child with a home of its own, the central server's
// stand-in its own program over TLS (it counts the requests it receives by operation), and each
// user's documents a small file, which ends up at two of the buddies (the program picks them).
// Once all is backed up nothing changes, and what the programs cost from then on is read from
// /proc and from the stand-in's counts.

#include "support/AccountSetUp.h"
#include "support/ProgramHomes.h"
#include "support/RunningProgram.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Velmora::Testing {

class TempDir;
class TestCertificates;

// What a process has used so far, from /proc.
struct ProcessSample {
    double cpuSeconds = 0; // user and system time
    // Times its threads were put on a processor (the second figure of each thread's schedstat,
    // summed over the threads alive now): its wake-ups.
    uint64_t wakeUps = 0;
    uint64_t residentKiB = 0;
    size_t mappings = 0;
    size_t threads = 0;
    size_t descriptors = 0;
};
ProcessSample sampleProcess(pid_t pid);

// The requests by operation that a stand-in program started with --counts has received so far;
// empty when it did not answer within the time.
using RequestCounts = std::map<std::string, uint64_t>;
RequestCounts standInCounts(pid_t standIn, const std::string& countsFile,
                            std::chrono::milliseconds within = std::chrono::seconds(30));
// The difference of two counts, operation by operation (only those that grew).
RequestCounts countsBetween(const RequestCounts& before, const RequestCounts& after);
// The push checks ("GET") and the SOAP calls (all the others) of a difference.
uint64_t pushChecksOf(const RequestCounts& counts);
uint64_t soapCallsOf(const RequestCounts& counts);
std::string describe(const RequestCounts& counts);

class QuietInstallations {
public:
    // The users "user0".."userN-1", every pair buddies, each backing up its documents; the extra
    // settings go into each program's constants.xml. The programs run once start() succeeded.
    QuietInstallations(const TempDir& root, const TestCertificates& certificates, size_t users,
                       const std::string& extraConstants = "");
    ~QuietInstallations();

    // Makes the accounts and the buddies and starts the programs; an empty text when all went well,
    // else what failed.
    std::string start();
    // Waits until every user's file is held whole by two buddies; empty then, else what is still
    // missing when the time is up.
    std::string waitUntilAllBackedUp(std::chrono::milliseconds within);
    // What went wrong, for a failure's message: the logs' ends.
    std::string logs() const;

    RequestCounts counts() { return standInCounts(standIn->processId(), countsFile); }
    pid_t standInProcess() const { return standIn->processId(); }
    std::vector<pid_t> programProcesses() const;
    size_t size() const { return homes.size(); }

private:
    const TempDir& root;
    const TestCertificates& certificates;
    std::string countsFile;
    std::string extraConstants;
    std::unique_ptr<StandInProgram> standIn;
    std::vector<std::unique_ptr<ProgramHome>> homes;
    std::vector<std::unique_ptr<RunningProgram>> programs;
};

} // namespace Velmora::Testing
