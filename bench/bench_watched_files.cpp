// Recording watched files as the snapshotter does: 200,000 files spread over 1,000 folders, in
// transactions of 200 files, through WatchedFile::insert with the directory-status updates; then
// 100,000 look-ups by path. The same WATCHEDFILES rows inserted through the bare SQLite API, in the
// same run and the same transactions, give the rate the status tables are measured against.
//
// Counters: rows_per_s, lookups_per_s, raw_rows_per_s, ratio (project insert rate / raw insert
// rate) and peak_rss_mb (the process's peak resident memory).

#include "BenchMeasures.h"
#include "database/Database.h"
#include "platform/Settings.h"
#include "streams/crypto/AES.h"
#include "support/WatchedFilesDatabase.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;

constexpr int FILES = 200000;
constexpr int FOLDERS = 1000;
constexpr int BATCH = 200;
constexpr int LOOKUPS = 100000;

// 10 top folders of 100 folders each, 200 files per folder.
FilePath filePath(int index) {
    int folder = index % FOLDERS;
    return FilePath(L"/home/me/data/g" + std::to_wstring(folder / 100) + L"/f" +
                    std::to_wstring(folder % 100) + L"/file" + std::to_wstring(index) + L".dat");
}

void check(int result, sqlite3* db) {
    if (result != SQLITE_OK && result != SQLITE_DONE && result != SQLITE_ROW)
        throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows, with the same column values, through the bare SQLite API.
double rawInsertRate(const std::string& file) {
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(
              db,
              "INSERT INTO WATCHEDFILES (FILE, TIME , ENCRYPTEDPATH, RECOVEREDSTATUS, RECOVEREDTIME, "
              "ORIGDELETETIME, BACKUPSTATUS, VERSIONS) VALUES(?, ?, ?, ?, ?, -1, ?, 0)",
              -1, &insert, nullptr),
          db);
    const std::string key(32, 'k');
    auto start = Clock::now();
    for (int index = 0; index < FILES; ++index) {
        if (index % BATCH == 0)
            check(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), db);
        FilePath path = filePath(index);
        std::string text = path.toUTF8();
        std::string encrypted = Cryptography::encryptFilePath(path, key).toString();
        sqlite3_bind_text(insert, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(insert, 2, 1000 + index);
        sqlite3_bind_text(insert, 3, encrypted.data(), static_cast<int>(encrypted.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, 0);
        sqlite3_bind_int64(insert, 5, 0);
        sqlite3_bind_int(insert, 6, 0);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
        if (index % BATCH == BATCH - 1)
            check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    }
    double rate = FILES / seconds(start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rate;
}

void BM_WatchedFiles(benchmark::State& state) {
    for (auto _ : state) {
        double projectRate = 0, lookupRate = 0, rawRate = 0;
        {
            Testing::WatchedFilesDatabase db;
            DEBUG_LEVEL = 1;
            auto start = Clock::now();
            for (int index = 0; index < FILES; index += BATCH) {
                Databases::TransactionScope transaction = db.database().beginTransaction(true);
                for (int i = index; i < index + BATCH; ++i)
                    WatchedFile::insert(filePath(i), TimeStamp(1000 + i), BL_NOT, WatchedFile::RS_LIVE);
                transaction.close();
            }
            projectRate = FILES / seconds(start);

            start = Clock::now();
            int found = 0;
            for (int i = 0; i < LOOKUPS; ++i) {
                WatchedFile file;
                found += WatchedFiles::getLiveWatchedFile(filePath((i * 7919) % FILES), file) ? 1 : 0;
            }
            lookupRate = LOOKUPS / seconds(start);
            if (found != LOOKUPS)
                state.SkipWithError("a recorded file was not found");
        }
        {
            Testing::WatchedFilesDatabase bare;
            std::string file = (bare.folder().path() / "corvane.db").string();
            rawRate = rawInsertRate(file);
        }
        state.counters["rows_per_s"] = projectRate;
        state.counters["lookups_per_s"] = lookupRate;
        state.counters["raw_rows_per_s"] = rawRate;
        state.counters["ratio"] = projectRate / rawRate;
        state.counters["peak_rss_mb"] = peakRssMb();
    }
}
BENCHMARK(BM_WatchedFiles)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
