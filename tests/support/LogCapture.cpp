/*
 * Points the process-wide log settings at a place a test can watch, for the lifetime of an object.
 * ConsoleLog sends screen output to stderr; LogFileCapture opens a log file in its own temporary
 * folder and puts the earlier debug level back at the end. Its text is split by lines, from which
 * messages takes one column.
 */
#include "support/LogCapture.h"

#include "platform/Logging.h"
#include "platform/Settings.h"

#include <gtest/gtest.h>
#include <iostream>

namespace Velmora::Testing {

ConsoleLog::ConsoleLog(int level) : previousStream(OUT_STREAM_PTR), previousLevel(SCREEN_DEBUG_LEVEL) {
    OUT_STREAM_PTR = &std::cerr;
    SCREEN_DEBUG_LEVEL = level;
}

ConsoleLog::~ConsoleLog() {
    OUT_STREAM_PTR = previousStream;
    SCREEN_DEBUG_LEVEL = previousLevel;
}

LogFileCapture::LogFileCapture(int level) : previousLevel(DEBUG_LEVEL) {
    DEBUG_LEVEL = level;
    // The folder and file names must be set before openLogFile, which takes no arguments.
    LOGS_DIR = FilePath(folder.str()) / L"Logs";
    LOG_FILE = LOGS_DIR / L"Log_test.txt";
    openLogFile();
}

LogFileCapture::~LogFileCapture() {
    // Closed here, while the temporary folder still exists: members are destroyed after this body.
    closeLogFile();
    DEBUG_LEVEL = previousLevel;
}

std::filesystem::path LogFileCapture::path() const {
    return folder.path() / "Logs" / "Log_test.txt";
}

std::string LogFileCapture::text() const {
    return TempDir::read(path());
}

std::vector<LogFileCapture::Fields> LogFileCapture::lines() const {
    std::string content = text();
    std::vector<Fields> result;
    size_t start = 0;
    // For "a\tb\r\nc\r\n" the lines start at 0 and 5; each end is stepped over by 2.
    for (size_t end; (end = content.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = content.substr(start, end - start);
        Fields fields;
        size_t from = 0;
        for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
            fields.push_back(line.substr(from, tab - from));
        // The rest after the last tab, so a line has one field more than it has tabs, and an empty
        // line has one empty field.
        fields.push_back(line.substr(from));
        result.push_back(std::move(fields));
    }
    // An unfinished last line fails the test but is left out of the result.
    if (start != content.size())
        ADD_FAILURE() << "log text after the last CR LF: " << content.substr(start);
    return result;
}

std::vector<std::string> LogFileCapture::messages() const {
    std::vector<std::string> result;
    // A line with fewer than three fields gives "", which keeps the indexes equal to those of
    // lines().
    for (const Fields& fields : lines())
        result.push_back(fields.size() > 2 ? fields[2] : std::string());
    return result;
}

} // namespace Velmora::Testing
