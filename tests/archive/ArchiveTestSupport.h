#pragma once
// The version archive's tests run the real xdelta3 through the program folder's wrapper. Each
// test gets a data folder of its own (MyFiles, DecompCache, Temp, OtherPeoplesFiles) and a
// program folder whose "xdelta3" is a small shell script: it records each run's arguments in a
// log, one line per run, and then runs the real wrapper, unless a test gave it another body.

#include "platform/FilePath.h"
#include "platform/Settings.h"
#include "platform/TextConversion.h"
#include "streams/UniqueString.h"
#include "support/ExpectException.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <string>

// The call throws E (or a subclass) with exactly that message.
#define EXPECT_EXCEPTION_MESSAGE(call, E, text)                                                              \
    EXPECT_EQ(::Velmora::Testing::messageOfThrown<E>([&] { call; }), (text))

namespace Velmora::Testing {

inline FilePath pathOf(const std::filesystem::path& path) {
    return FilePath(path.string());
}

class ArchiveFolders {
public:
    ArchiveFolders()
        : saved{MY_FILES_DIR, DECOMP_CACHE, TEMP_DIR, OTHER_PEOPLES_FILES_DIR, DATA_ROOT_DIR, BIN_DIR},
          savedFlushes(ALLOW_HARD_FLUSHES), savedSize(DECOMPRESSION_CACHE_SIZE_MB),
          savedCount(DECOMPRESSION_CACHE_MAX_COUNT), savedPrune(DECOMPRESSION_CACHE_PRUNE_TIME_DAYS),
          savedPeriod(DONT_CHOOSE_BUDDY_PERIOD_SEC), savedResetMtime(RECOVER_FILES_RESET_MTIME) {
        namespace fs = std::filesystem;
        for (const char* folder :
             {"data/MyFiles", "data/DecompCache", "data/Temp", "data/OtherPeoplesFiles", "bin"})
            fs::create_directories(dir.path() / folder);
        MY_FILES_DIR = pathOf(dir.path() / "data/MyFiles");
        DECOMP_CACHE = pathOf(dir.path() / "data/DecompCache");
        TEMP_DIR = pathOf(dir.path() / "data/Temp");
        OTHER_PEOPLES_FILES_DIR = pathOf(dir.path() / "data/OtherPeoplesFiles");
        DATA_ROOT_DIR = pathOf(dir.path() / "data");
        BIN_DIR = pathOf(dir.path() / "bin");
        // The tests' own files need not be forced to the disk; the option reaches the wrapper.
        ALLOW_HARD_FLUSHES = false;
        DECOMPRESSION_CACHE_SIZE_MB = 5120;
        DECOMPRESSION_CACHE_MAX_COUNT = 1000;
        DECOMPRESSION_CACHE_PRUNE_TIME_DAYS = 30;
        DONT_CHOOSE_BUDDY_PERIOD_SEC = 300;
        RECOVER_FILES_RESET_MTIME = true;
        setUniqueStringSource([this] {
            std::lock_guard<std::mutex> guard(counterLock);
            return generateUniqueString(counter);
        });
        const char* bin = std::getenv("CORVANE_BIN_DIR");
        realWrapper = bin ? std::filesystem::path(bin) / "xdelta3" : std::filesystem::path();
        setToolBody("exec \"" + realWrapper.string() + "\" \"$@\"");
    }
    ~ArchiveFolders() {
        setUniqueStringSource(nullptr);
        MY_FILES_DIR = saved[0];
        DECOMP_CACHE = saved[1];
        TEMP_DIR = saved[2];
        OTHER_PEOPLES_FILES_DIR = saved[3];
        DATA_ROOT_DIR = saved[4];
        BIN_DIR = saved[5];
        ALLOW_HARD_FLUSHES = savedFlushes;
        DECOMPRESSION_CACHE_SIZE_MB = savedSize;
        DECOMPRESSION_CACHE_MAX_COUNT = savedCount;
        DECOMPRESSION_CACHE_PRUNE_TIME_DAYS = savedPrune;
        DONT_CHOOSE_BUDDY_PERIOD_SEC = savedPeriod;
        RECOVER_FILES_RESET_MTIME = savedResetMtime;
    }

    bool haveTool() const {
        return !realWrapper.empty() && std::filesystem::exists(realWrapper) &&
               std::filesystem::exists("/usr/bin/xdelta3");
    }

    // The script's body after the line that records the run.
    void setToolBody(const std::string& body) {
        const std::filesystem::path script = dir.path() / "bin" / "xdelta3";
        {
            std::ofstream out(script, std::ios::binary | std::ios::trunc);
            out << "#!/bin/sh\necho \"$*\" >> \"" << runLog().string() << "\"\n" << body << "\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    std::filesystem::path runLog() const { return dir.path() / "runs.log"; }
    // The runs recorded since the last reset.
    int runs() const {
        std::ifstream in(runLog());
        int count = 0;
        for (std::string line; std::getline(in, line);)
            ++count;
        return count;
    }
    void resetRuns() { std::filesystem::remove(runLog()); }

    // The number of files below a folder of the data folder.
    size_t filesIn(const FilePath& folder) const {
        size_t count = 0;
        std::error_code ignored;
        for (auto& entry : std::filesystem::recursive_directory_iterator(folder.toUTF8(), ignored))
            if (entry.is_regular_file())
                ++count;
        return count;
    }

    std::filesystem::path write(const std::string& name, const std::string& content) const {
        return dir.write("files/" + name, content);
    }
    static std::string read(const FilePath& file) { return TempDir::read(file.toUTF8()); }

    TempDir dir;
    std::filesystem::path realWrapper;

private:
    FilePath saved[6];
    bool savedFlushes;
    int32_t savedSize, savedCount, savedPrune, savedPeriod;
    bool savedResetMtime;
    std::mutex counterLock;
    uint32_t counter = 0;
};

// prefix + n, built without the "literal" + std::string pattern that trips gcc's overlap warning.
inline std::string numbered(const std::string& prefix, size_t n) {
    std::string name = prefix;
    name.append(std::to_string(n));
    return name;
}

// Text of a given size whose lines differ, so that a delta between two versions is small.
inline std::string versionText(int version, size_t lines = 3000) {
    std::ostringstream out;
    for (size_t i = 0; i < lines; ++i) {
        out << "line " << i << " of the file";
        if (i % 101 == static_cast<size_t>(version) % 101)
            out << ", changed in version " << version;
        out << "\n";
    }
    return out.str();
}

} // namespace Velmora::Testing
