#pragma once
// Where a benchmark's database time goes: with CORVANE_BENCH_SQL_PROFILE=1 every statement that
// SQLite runs on a connection opened while a SqlProfile lives is timed by SQLite's own profile
// trace, summed by its text and by the phase the benchmark names (setPhase), and the most costly
// ones are printed to standard error at the end. Tells a statement whose cost grows with the tree
// (a scan where a search was meant) from one that is merely run too often.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Bench {

class SqlProfile {
public:
    SqlProfile() {
        const char* wanted = std::getenv("CORVANE_BENCH_SQL_PROFILE");
        if (!wanted || std::string(wanted) != "1")
            return;
        current = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~SqlProfile() {
        if (current != this)
            return;
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        print();
        current = nullptr;
    }
    SqlProfile(const SqlProfile&) = delete;
    SqlProfile& operator=(const SqlProfile&) = delete;

    // The name under which the statements the process runs from now on are summed.
    static void setPhase(const char* phase) {
        if (SqlProfile* profile = current) {
            std::lock_guard<std::mutex> guard(profile->lock);
            profile->phase = phase;
            profile->byThread = false;
        }
    }
    // From now on the statements are summed by the name of the thread that runs them.
    static void setPhaseByThread() {
        if (SqlProfile* profile = current) {
            std::lock_guard<std::mutex> guard(profile->lock);
            profile->byThread = true;
        }
    }

private:
    struct Sum {
        uint64_t count = 0;
        uint64_t ns = 0;
    };

    static int install(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &profiled, nullptr);
        return SQLITE_OK;
    }
    static int profiled(unsigned, void*, void* statement, void* elapsed) {
        if (SqlProfile* profile = current) {
            const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            std::string sql = text ? text : "";
            // The commits of a location's index apart from the main database's.
            if (sql == "COMMIT") {
                const char* file =
                    sqlite3_db_filename(sqlite3_db_handle(static_cast<sqlite3_stmt*>(statement)), "main");
                if (file && std::string(file).ends_with("index.db"))
                    sql += " (index.db)";
            }
            char thread[32] = "";
            pthread_getname_np(pthread_self(), thread, sizeof thread);
            std::lock_guard<std::mutex> guard(profile->lock);
            Sum& sum = profile->sums[{profile->byThread ? std::string(thread) : profile->phase, sql}];
            ++sum.count;
            sum.ns += *static_cast<const sqlite3_int64*>(elapsed);
        }
        return 0;
    }

    void print() {
        std::lock_guard<std::mutex> guard(lock);
        std::map<std::string, Sum> phases;
        std::vector<std::pair<std::pair<std::string, std::string>, Sum>> rows(sums.begin(), sums.end());
        for (const auto& [key, sum] : rows) {
            phases[key.first].count += sum.count;
            phases[key.first].ns += sum.ns;
        }
        std::sort(rows.begin(), rows.end(),
                  [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
        std::fprintf(stderr, "SQL profile by phase (statements, seconds):\n");
        for (const auto& [name, sum] : phases)
            std::fprintf(stderr, "  %-10s %10llu %8.3f\n", name.c_str(),
                         static_cast<unsigned long long>(sum.count), static_cast<double>(sum.ns) / 1e9);
        std::fprintf(stderr, "SQL profile, costliest statements (phase, runs, seconds, us a run, text):\n");
        for (size_t i = 0; i < rows.size() && i < 40; ++i) {
            const auto& [key, sum] = rows[i];
            std::fprintf(stderr, "  %-10s %9llu %8.3f %8.1f  %.160s\n", key.first.c_str(),
                         static_cast<unsigned long long>(sum.count), static_cast<double>(sum.ns) / 1e9,
                         static_cast<double>(sum.ns) / 1e3 /
                             static_cast<double>(std::max<uint64_t>(sum.count, 1)),
                         key.second.c_str());
        }
    }

    static inline SqlProfile* current = nullptr;
    std::mutex lock;
    std::string phase = "other";
    bool byThread = false;
    std::map<std::pair<std::string, std::string>, Sum> sums;
};

} // namespace Velmora::Bench
