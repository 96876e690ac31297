// How many installations one central-server stand-in serves: the stand-in is its own program over
// TLS, as run.sh starts it, with an account for each of 1,000 simulated installations. Each
// installation makes a push check every 5 s (an HTTPS GET on a connection of its own, as the
// program makes it) and a SOAP call (GetPushActivities) each minute, spread evenly over the period.
// The run lasts CORVANE_STANDIN_MINUTES (30 unless set); every minute it prints the stand-in's
// resident memory, mappings, threads and descriptors, and at the end the requests answered and
// failed, the requests a second and the stand-in's CPU per 1,000 installations.

#include "support/AccountSetUp.h"
#include "support/QuietInstallations.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Velmora;
using Clock = std::chrono::steady_clock;

// With 1,000 installations this makes 200 checks a second on average, and the calls below add
// about 17 more, so checks dominate the load.
constexpr auto PUSH_PERIOD = std::chrono::seconds(5);
constexpr auto SOAP_PERIOD = std::chrono::seconds(60);
// Each driver sends one request at a time. For 1,000 installations a driver has 20 or 21 of them,
// so at most about 4.6 requests a second, and it keeps up while a request averages under roughly
// 220 ms.
constexpr size_t DRIVERS = 48;

// Fractions are accepted, so 0.5 runs for 30 seconds. Text that is not a number reads as 0 and,
// like zero or a negative value, falls back to 30.
double minutes() {
    const char* given = std::getenv("CORVANE_STANDIN_MINUTES");
    const double value = given ? std::atof(given) : 30.0;
    return value > 0 ? value : 30.0;
}

// Once the drivers run, each element belongs to exactly one of them and the vector is not resized,
// so the two due times are changed without a lock.
struct Installation {
    std::string id;
    std::string token;
    Clock::time_point nextCheck;
    Clock::time_point nextCall;
};

// libcurl may hand over one body in several pieces, hence the append. Returning anything but the
// number of bytes offered would make it abort the transfer.
size_t keep(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// The drivers add to these while the main thread reads them for its minute lines, hence the
// atomics. The three are loaded one after another, so a printed line is not one exact moment.
struct Tally {
    std::atomic<uint64_t> checks{0}, calls{0}, failed{0};
};

// One push check on a new connection; true when the one-byte answer came.
bool pushCheck(CURL* curl, const std::string& url) {
    // The handle keeps the pointer to this local string, so it has to be set again on every call,
    // before the transfer starts.
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Without CURLOPT_FAILONERROR, libcurl reports success for an HTTP error status too, so the
    // body's length is checked as well. An empty body or a longer error page counts as a failure.
    return curl_easy_perform(curl) == CURLE_OK && body.size() == 1;
}

void BM_StandInThousandInstallations(benchmark::State& state) {
    ::setenv("CORVANE_BIN_DIR", CORVANE_BENCH_BIN_DIR, 0);
    const size_t count = static_cast<size_t>(state.range(0));
    // This runs while there is still one thread. Otherwise the first curl_easy_init would do the
    // global set-up itself, possibly from several drivers at once.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (auto _ : state) {
        Testing::TempDir root;
        Testing::TestCertificates certificates;
        const std::string countsFile = root.str() + "/counts.txt";
        // Declared after the folder and the certificates, so it is destroyed before them.
        Testing::StandInProgram standIn(root, certificates, {"--counts", countsFile});
        if (standIn.port == 0) {
            state.SkipWithError("the stand-in did not start");
            return;
        }
        const std::string endpoint = "https://127.0.0.1:" + std::to_string(standIn.port) + "/";
        // The TLS client and endpoint are set up once here. The account loop and every driver then
        // work on copies of their own.
        CorvaneSOAPProxy prepared;
        prepared.setUpTlsClient(certificates.caFile());
        prepared.setEndpoint(endpoint);
        std::vector<Installation> installations(count);
        const Clock::time_point begin = Clock::now();
        for (size_t i = 0; i < count; ++i) {
            Installation& one = installations[i];
            one.id = "install" + std::to_string(i);
            CorvaneSOAPProxy proxy(prepared);
            cv__CreateNewUserType create;
            create.id = one.id;
            // The drivers build this value again from the id when they make their calls, so both
            // expressions must stay alike.
            create.hashedPassword = "hashed-" + one.id;
            create.email = one.id + "@example.org";
            cv__CreateNewUserResponseType created;
            cv__GetHttpPushCheckTokenType ask;
            ask.id = one.id;
            ask.password = create.hashedPassword;
            cv__GetHttpPushCheckTokenResponseType token;
            // The token is asked for only if the account was made, and the fault text comes from
            // whichever of the two calls failed.
            if (proxy.CreateNewUser(&create, created) != SOAP_OK ||
                proxy.GetHttpPushCheckToken(&ask, token) != SOAP_OK) {
                state.SkipWithError(("account " + one.id + " failed: " + proxy.soap_fault_string()).c_str());
                return;
            }
            one.token = token.token;
            // Spread evenly over the periods.
            one.nextCheck = begin + PUSH_PERIOD * static_cast<int64_t>(i) / static_cast<int64_t>(count);
            one.nextCall = begin + SOAP_PERIOD * static_cast<int64_t>(i) / static_cast<int64_t>(count);
        }
        std::printf("%zu accounts made in %.1f s\n", count,
                    std::chrono::duration<double>(Clock::now() - begin).count());

        const pid_t server = standIn.processId();
        const Testing::ProcessSample first = Testing::sampleProcess(server);
        // Taken after the accounts are made, so that subtracting it at the end leaves their
        // requests out of the reported counts.
        const Testing::RequestCounts countsBefore = Testing::standInCounts(server, countsFile);
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(minutes() * 60.0));
        Tally tally;
        std::vector<std::thread> drivers;
        for (size_t d = 0; d < DRIVERS; ++d) {
            // The driver number is copied because the loop variable changes. Everything else is
            // used by reference and stays alive until the joins below.
            drivers.emplace_back([&, d] {
                CURL* curl = curl_easy_init();
                curl_easy_setopt(curl, CURLOPT_CAINFO, certificates.caFile().c_str());
                // Closing after each transfer, together with the next option's refusal to pick up
                // an open connection, makes every check pay for a new one.
                curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
                curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
                // A stuck check counts as failed after 5 seconds, which limits how long it holds
                // up the driver's other installations.
                curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep);
                CorvaneSOAPProxy proxy(prepared);
                for (;;) {
                    // The installation of this driver that is due first, and for what.
                    Installation* due = nullptr;
                    bool check = true;
                    Clock::time_point when = Clock::time_point::max();
                    // Stepping by the number of drivers gives disjoint shares: driver 3 takes
                    // installations 3, 51, 99 and so on.
                    for (size_t i = d; i < installations.size(); i += DRIVERS) {
                        Installation& one = installations[i];
                        if (one.nextCheck < when) {
                            due = &one;
                            check = true;
                            when = one.nextCheck;
                        }
                        // The strict comparison lets the check win a tie. Installation 0 starts
                        // with both times equal, so its check goes first, and the call follows
                        // once the check has moved on 5 seconds.
                        if (one.nextCall < when) {
                            due = &one;
                            check = false;
                            when = one.nextCall;
                        }
                    }
                    // With fewer installations than drivers, some drivers own none and end here.
                    if (!due)
                        break;
                    // The earliest due time decides, so nothing else of this driver is due before
                    // the end either. Overdue work from before the end is still sent, and the run
                    // can last a little longer than asked.
                    if (when >= end)
                        break;
                    // Returns at once for a time already past, so a late driver works off its
                    // backlog without pausing.
                    std::this_thread::sleep_until(when);
                    if (check) {
                        const std::string url = endpoint + "abcdefgh?id=" + due->id + "&token=" + due->token;
                        if (pushCheck(curl, url))
                            ++tally.checks;
                        else
                            ++tally.failed;
                        // Counted from the due time and not from now, so slow answers do not
                        // stretch the period. A failed check moves on too and is not retried
                        // early.
                        due->nextCheck += PUSH_PERIOD;
                    } else {
                        cv__GetPushActivitiesType request;
                        request.id = due->id;
                        request.password = "hashed-" + due->id;
                        cv__GetPushActivitiesResponseType response;
                        if (proxy.GetPushActivities(&request, response) == SOAP_OK)
                            ++tally.calls;
                        else
                            ++tally.failed;
                        // Frees what gSOAP allocated for the reply. The proxy lives for the whole
                        // run, so this memory would otherwise pile up.
                        proxy.destroy();
                        due->nextCall += SOAP_PERIOD;
                    }
                }
                curl_easy_cleanup(curl);
            });
        }
        // A sample of the stand-in each minute while the drivers run.
        Testing::ProcessSample low = first, high = first;
        // Samples fall strictly before the end: 30 minutes give 29, and a run of one minute or
        // less gives none, leaving both bounds at the first sample.
        for (Clock::time_point next = start + std::chrono::minutes(1); next < end;
             next += std::chrono::minutes(1)) {
            std::this_thread::sleep_until(next);
            const Testing::ProcessSample now = Testing::sampleProcess(server);
            std::printf(
                "minute %.0f: stand-in %llu KiB resident, %zu mappings, %zu threads, %zu descriptors; "
                "%llu checks, %llu calls, %llu failed\n",
                std::chrono::duration<double>(Clock::now() - start).count() / 60.0,
                static_cast<unsigned long long>(now.residentKiB), now.mappings, now.threads, now.descriptors,
                static_cast<unsigned long long>(tally.checks.load()),
                static_cast<unsigned long long>(tally.calls.load()),
                static_cast<unsigned long long>(tally.failed.load()));
            std::fflush(stdout);
            // Restarting the bounds here keeps the growth of the first minute out of the reported
            // ranges.
            if (next == start + std::chrono::minutes(1))
                low = high = now;
            low.residentKiB = std::min(low.residentKiB, now.residentKiB);
            high.residentKiB = std::max(high.residentKiB, now.residentKiB);
            low.mappings = std::min(low.mappings, now.mappings);
            high.mappings = std::max(high.mappings, now.mappings);
        }
        for (std::thread& driver : drivers)
            driver.join();
        // The time really elapsed, including the drivers' last requests, is what the rates are
        // divided by.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const Testing::ProcessSample last = Testing::sampleProcess(server);
        const Testing::RequestCounts served =
            Testing::countsBetween(countsBefore, Testing::standInCounts(server, countsFile));
        // Scales the CPU share to 1,000 installations: 90 CPU-seconds over 1,800 seconds is 5 % of
        // a core, reported as 5 for 1,000 installations and as 10 for 500.
        const double perThousand = 1000.0 / static_cast<double>(count);
        const double cpu = last.cpuSeconds - first.cpuSeconds;
        std::printf(
            "%zu installations for %.0f s: %llu push checks and %llu SOAP calls answered, %llu failed; "
            "the stand-in counted %s\n",
            count, seconds, static_cast<unsigned long long>(tally.checks.load()),
            static_cast<unsigned long long>(tally.calls.load()),
            static_cast<unsigned long long>(tally.failed.load()), Testing::describe(served).c_str());
        std::printf(
            "stand-in: %.1f CPU-s (%.2f %% of a core per 1,000 installations), %.1f requests/s; resident "
            "%llu..%llu KiB and mappings %zu..%zu after the first minute\n",
            cpu, 100.0 * cpu / seconds * perThousand,
            static_cast<double>(tally.checks.load() + tally.calls.load()) / seconds,
            static_cast<unsigned long long>(low.residentKiB),
            static_cast<unsigned long long>(high.residentKiB), low.mappings, high.mappings);
        state.counters["seconds"] = seconds;
        // Only answered requests count here; failures have their own counter.
        state.counters["requests_per_s"] =
            static_cast<double>(tally.checks.load() + tally.calls.load()) / seconds;
        state.counters["failed"] = static_cast<double>(tally.failed.load());
        state.counters["core_pct_per_1000"] = 100.0 * cpu / seconds * perThousand;
        state.counters["rss_kib_end"] = static_cast<double>(last.residentKiB);
        state.counters["mappings_end"] = static_cast<double>(last.mappings);
        state.counters["threads_end"] = static_cast<double>(last.threads);
    }
    curl_global_cleanup();
}
// One iteration is a whole timed run, so it must not be repeated. Real time is used because the
// work happens in other threads and another process.
BENCHMARK(BM_StandInThousandInstallations)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
