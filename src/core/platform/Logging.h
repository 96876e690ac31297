#pragma once
// The log calls of the whole system. Every call passes the source file and line of its call site;
// use the macros below, which do that and, for debug lines, test the levels before the message is
// composed.
//
// A line reaches the log file of this run (LOG_FILE) when its level is at most DEBUG_LEVEL, and the
// console stream OUT_STREAM_PTR, when one is set, when its level is at most SCREEN_DEBUG_LEVEL. A
// smaller level is more important: 1 ERROR, 2 WARNING, debug lines mostly 3 and 4.
//
// The file line is eight fields separated by tabs and ended by CR LF: level word, UTC time
// (DD/MM/YYYY HH:MM:SS.mmmm), message, level, the calling thread's registered name (empty when it
// has none), its id, source file, source line. A tab, CR or LF inside a text field is written as
// the two characters \t, \r or \n, so that one call is always one line, whatever a peer's or a
// server's text holds. The console line is the level word, a tab, the message, a tab and a newline.
//
// Logging never throws and reports nothing about its own failures: a line that cannot be written
// is lost.

#include "platform/Settings.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Velmora {

class ExceptionWithLine;

void logF(const std::string& message, const char* levelWord, int level, const char* sourceFile, int line,
          bool lock, ExceptionWithLine* exception);
void debugF(const std::string& message, int level, const char* sourceFile, int line,
            ExceptionWithLine* exception = nullptr);
void logWarningF(const std::string& message, const char* sourceFile, int line, bool lock = true,
                 ExceptionWithLine* exception = nullptr);
void logErrorF(const std::string& message, const char* sourceFile, int line, bool lock = true,
               ExceptionWithLine* exception = nullptr);
// Logs the error and ends the process with exit code 1 (see the fatal-error steps below).
[[noreturn]] void terminalErrorF(const std::string& message, const char* sourceFile, int line,
                                 ExceptionWithLine* exception = nullptr);
// The "THROWN" line of an exception, at the given level, naming the exception's own throw site.
void logThrownException(const ExceptionWithLine& exception, int level);

// The console stream, or null for none. The desktop program writes no console lines.
extern std::ostream* OUT_STREAM_PTR;

// Ends the process with the code once the log file is closed, without running static destructors
// (threads that were not stopped may still run). The one way the program ends itself on purpose.
[[noreturn]] void endProcessWithCode(int code);

// The log file of this run. openLogFile creates the folder LOGS_DIR (and its parents) when it is
// missing, which fails with the folder's FileException, and opens LOG_FILE, emptying an existing
// file; it throws Exception "Can't open log file" when the file cannot be opened. Lines logged
// before it is opened or after closeLogFile are dropped.
void openLogFile();
void closeLogFile();
bool isLogFileOpen();
// Once the open file has passed LOG_FILE_MAX_BYTES, the line that passed it is followed by a new
// file, named as LOG_FILE was but for the time now, that begins with the version line and the line
// "Log continued from " + the path of the file before; the log files beyond LOGS_MAX_TOTAL_BYTES
// are then removed, oldest first.
//
// The files a crash report of this run reads, oldest first: the file before the open one, when the
// run has gone on in a new file, and the open one (LOG_FILE while no log file is open).
std::vector<FilePath> logFilesForCrashReport();
// Whether the clean-up must leave the file: LOG_FILE or one of the files above.
bool isLogFileKept(const FilePath& file);
// Removes the oldest of LOGS_DIR's log files while they hold more than LOGS_MAX_TOTAL_BYTES in all,
// keeping those of isLogFileKept.
void removeLogFilesBeyondTotal();
// The file that a log file continues (its second line names it), or an empty path. Only a file in
// the same folder is taken.
FilePath logFileContinuedFrom(const FilePath& logFile);
// The first line of every log file: "Corvane SOFTWARE_VERSION=... PROTOCOL_VERSION=..." at
// level 1, when DEBUG_LEVEL is at least 1.
void logVersionLine();

// What terminalErrorF does after it has logged the error, in this order:
//   1. the thread registry's clean shutdown, with TERMINAL_ERROR_THREAD_BUDGET_MS for the
//      registered threads to end;
//   2. show the error to the user, who may then quit (source file, line, message);
//   3. shut the root object down as caused by an error, with the short wait.
// Steps 2 and 3 are set by the user interface and the root object once they exist; a step that is
// not set is skipped. An exception thrown by a step is swallowed: the process always ends with
// exit code 1.
inline constexpr uint32_t TERMINAL_ERROR_THREAD_BUDGET_MS = 10000;
using FatalShowError = void (*)(const std::string& sourceFile, int line, const std::string& message);
using FatalShutdownRoot = void (*)();
void setFatalShowError(FatalShowError step);
void setFatalShutdownRoot(FatalShutdownRoot step);

} // namespace Velmora

#define LOG_DEBUG(level, message)                                                                            \
    do {                                                                                                     \
        if (::Velmora::DEBUG_LEVEL >= (level) ||                                                             \
            (::Velmora::OUT_STREAM_PTR && ::Velmora::SCREEN_DEBUG_LEVEL >= (level)))                         \
            ::Velmora::debugF((message), (level), __FILE__, __LINE__);                                       \
    } while (0)
#define LOG_WARNING(message) ::Velmora::logWarningF((message), __FILE__, __LINE__, true, nullptr)
#define LOG_WARNING_EX(message, exception)                                                                   \
    ::Velmora::logWarningF((message), __FILE__, __LINE__, true, &(exception))
#define LOG_ERROR(message) ::Velmora::logErrorF((message), __FILE__, __LINE__, true, nullptr)
#define LOG_ERROR_EX(message, exception)                                                                     \
    ::Velmora::logErrorF((message), __FILE__, __LINE__, true, &(exception))
#define TERMINAL_ERROR(message) ::Velmora::terminalErrorF((message), __FILE__, __LINE__, nullptr)
