#pragma once
// Ways for a test to see what the code under test logged.

#include "support/TempDir.h"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace Velmora::Testing {

// Routes log lines up to the level to the error stream while the object lives, so that a test can
// read them through GoogleTest's CaptureStderr or a death test's pattern. Console lines are the
// level word, a tab, the message and a tab.
class ConsoleLog {
public:
    explicit ConsoleLog(int level = 4);
    ~ConsoleLog();
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;

private:
    std::ostream* previousStream;
    int previousLevel;
};

// A log file of its own, in a fresh folder, open while the object lives; lines up to the level are
// written to it (DEBUG_LEVEL). LOGS_DIR and LOG_FILE point at it.
class LogFileCapture {
public:
    explicit LogFileCapture(int level = 4);
    ~LogFileCapture();
    LogFileCapture(const LogFileCapture&) = delete;
    LogFileCapture& operator=(const LogFileCapture&) = delete;

    using Fields = std::vector<std::string>;
    // The whole file as written.
    std::string text() const;
    // Each line split at its tabs; a failure is added when the file does not end in CR LF.
    std::vector<Fields> lines() const;
    // The third field (the message) of each line.
    std::vector<std::string> messages() const;
    std::filesystem::path path() const;

private:
    TempDir folder;
    int previousLevel;
};

} // namespace Velmora::Testing
