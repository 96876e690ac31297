#pragma once
// The one end of every failure the program cannot go on from: toolkit exceptions, exceptions
// caught by background work, the core's request to stop with an error, and (at the next start)
// native crashes. It writes diagnostics to the log, collects the crash files, a copy of the log
// and an exception log in the crash folder, lets the user send them as a zip and choose a
// restart, shuts the core down and ends the process with code 1. One call at a time: a second
// failure waits for the first's form and then ends with it.

#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Exceptions.h"

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

class ExceptionHandler {
public:
    // The exception's texts, as the exception log gives them.
    struct ExceptionText {
        std::string message;
        std::string details;
        std::string source;
        std::string targetSite;
    };

    [[noreturn]] static void fatalError(const std::string& file, int line, const std::string& message,
                                        const ExceptionText* exception, const CrashFiles* crashFiles);
    [[noreturn]] static void fatalError(const ExceptionWithLine& exception);
    [[noreturn]] static void fatalError(const std::string& message, const ExceptionWithLine& exception);
    [[noreturn]] static void fatalError(const std::string& message, const std::exception& exception);

    // The exception log's text: "file=", "message=", then the four exception lines, each present
    // only with a value and each ended by "\n".
    static std::string exceptionLogText(const std::string& file, int line, const std::string& message,
                                        const ExceptionText* exception);
    static ExceptionText describe(const ExceptionWithLine& exception);
    static ExceptionText describe(const std::exception& exception);

    // Copies the log into the crash folder ("Corvane.log"), only its last 26214400 bytes when it
    // is longer; returns the copy's path. A log of several files (a long run goes on in a new file
    // once one is full) is given oldest first and copied as one.
    static std::string copyLog(const std::string& logFile, const std::string& folder);
    static std::string copyLog(const std::vector<std::string>& logFiles, const std::string& folder);
    // The crash report's zip: <folder>/<id>_<ticks>.zip holding each file under its bare name.
    static std::string zipLogs(const CrashFiles& files, const std::string& folder, const std::string& userId);
    // 100-nanosecond ticks of the local time since the year 1.
    static int64_t localTicksNow();
    // The user's identifier, "unknownUser" before one is loaded.
    static std::string currentUserId();
    // The crash folder (made, 0700).
    static std::string crashFolder();

    // Set by the program's start: the arguments a restart is given, what frees the single-instance
    // lock before it, and how the process ends (tests may replace it).
    static void setRestartArguments(std::vector<std::string> arguments);
    static void setBeforeRestart(std::function<void()> hook);
    static void setEndProcess(std::function<void(int)> end);
    // Starts the program's own file again with the arguments, in the data folder, without a shell.
    static bool restartProgram();

    static constexpr uint64_t LOG_COPY_LIMIT = 26214400;
};

} // namespace Velmora::Frontend
