#include "platform/Logging.h"

#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/TimeStamp.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace Velmora {

std::ostream* OUT_STREAM_PTR = nullptr;

namespace {

// Never destroyed: threads may still log while the process's static objects are torn down.
Mutex& logMutex() {
    static Mutex* mutex = new Mutex;
    return *mutex;
}

std::atomic<int> logFile{-1};
// Writers between reading logFile and finishing their write. A descriptor is closed only once
// none is left, since a write to a closed number could land in whatever file reuses it; the
// mutex alone does not hold them off once a shutdown that had to abandon threads has switched
// locking off, nor for lines written without it.
std::atomic<int> writersInFile{0};
std::atomic<FatalShowError> fatalShowError{nullptr};
std::atomic<FatalShutdownRoot> fatalShutdownRoot{nullptr};
// The thread that is running terminalErrorF, 0 while none is.
std::atomic<uint32_t> terminatingThread{0};

// Set while the calling thread writes a line: a line that the writing itself causes (the clock
// failing, say, whose exception is logged in turn) is dropped instead of recursing.
thread_local bool writingLine = false;

// Appends text with tab, CR and LF made visible, so that a text field can neither end the line
// nor split a field.
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
}

template <class Integer> void appendNumber(std::string& out, Integer value) {
    char digits[24];
    auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, result.ptr);
}

void writeWhole(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return; // a failed write loses the line, as logging's own failures are not reported
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
}

void writeConsoleLine(const std::string& message, const char* levelWord) {
    std::ostream* out = OUT_STREAM_PTR;
    if (!out)
        return;
    std::string line = levelWord;
    line += '\t';
    appendEscaped(line, message);
    line += '\t';
    *out << line << std::endl;
}

void writeFileLine(const std::string& message, const char* levelWord, int level, const char* sourceFile,
                   int line, bool lock) {
    // Anything the registry locks for the name is released before logMutex is taken.
    std::string threadName = Thread::getCurrentThreadName();
    uint32_t threadId = Platform::getCurrentThreadID();

    FunctionMutexLock hold;
    if (lock)
        hold.setLock(logMutex());
    struct Counted {
        Counted() { ++writersInFile; }
        ~Counted() { --writersInFile; }
    } counted;
    int fd = logFile.load();
    if (fd < 0)
        return;
    // The time is read under the mutex, so the lines of the file are in time order.
    std::string text = levelWord;
    text += '\t';
    text += Platform::timeToLogString(Platform::getCurrentTime());
    text += '\t';
    appendEscaped(text, message);
    text += '\t';
    appendNumber(text, level);
    text += '\t';
    appendEscaped(text, threadName);
    text += '\t';
    appendNumber(text, threadId);
    text += '\t';
    appendEscaped(text, sourceFile ? sourceFile : "");
    text += '\t';
    appendNumber(text, line);
    text += "\r\n";
    writeWhole(fd, text);
}

// Closes a descriptor that was the log file once no writer can still be using it. A writer that
// does not finish within the wait (one abandoned in the middle of a line) keeps it open: a leaked
// descriptor costs less than a line written into another file.
void retireLogFile(int fd) {
    if (fd < 0)
        return;
    for (int waited = 0; writersInFile.load() > 0; ++waited) {
        if (waited == 2000)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::close(fd);
}

[[noreturn]] void endProcess(int code = 1) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // _exit, not exit: threads that had to be abandoned may still run, and the static objects that
    // exit would destroy under them could crash the process on its way out with another code.
    ::_exit(code);
}

// The process ends with code 1 whatever a step does.
template <class Step> void runFatalStep(Step&& step) {
    try {
        step();
    } catch (...) {
    }
}

} // namespace

void logF(const std::string& message, const char* levelWord, int level, const char* sourceFile, int line,
          bool lock, ExceptionWithLine* exception) {
    // The exception's own line comes first, under its own hold of the mutex.
    if (exception)
        logThrownException(*exception, level);
    bool toConsole = OUT_STREAM_PTR && level <= SCREEN_DEBUG_LEVEL;
    bool toFile = level <= DEBUG_LEVEL;
    if ((!toConsole && !toFile) || writingLine)
        return;
    writingLine = true;
    try {
        if (toConsole)
            writeConsoleLine(message, levelWord);
        if (toFile)
            writeFileLine(message, levelWord, level, sourceFile, line, lock);
    } catch (...) {
        // Logging never throws; the line is lost.
    }
    writingLine = false;
}

void debugF(const std::string& message, int level, const char* sourceFile, int line,
            ExceptionWithLine* exception) {
    logF(message, "DEBUG", level, sourceFile, line, true, exception);
}

void logWarningF(const std::string& message, const char* sourceFile, int line, bool lock,
                 ExceptionWithLine* exception) {
    logF(message, "WARNING", 2, sourceFile, line, lock, exception);
}

void logErrorF(const std::string& message, const char* sourceFile, int line, bool lock,
               ExceptionWithLine* exception) {
    logF(message, "ERROR", 1, sourceFile, line, lock, exception);
}

void logThrownException(const ExceptionWithLine& exception, int level) {
    if (DEBUG_LEVEL < level)
        return;
    logF("The following exception was thrown: " + exception.getMessage() +
             " (OS error=" + itos(exception.getOSError(), 10) + ")",
         "THROWN", level, exception.getSourceFile().c_str(), static_cast<int>(exception.getLine()), true,
         nullptr);
}

void terminalErrorF(const std::string& message, const char* sourceFile, int line,
                    ExceptionWithLine* exception) {
    logErrorF(message, sourceFile, line, true, exception);

    uint32_t self = Platform::getCurrentThreadID();
    uint32_t running = 0;
    if (!terminatingThread.compare_exchange_strong(running, self)) {
        // A step of the first fatal error failed fatally in turn: end now rather than recurse.
        if (running == self)
            endProcess();
        // Another thread is already ending the process; it must not be cut short.
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    runFatalStep([] { Thread::cleanShutdown(TERMINAL_ERROR_THREAD_BUDGET_MS); });
    if (FatalShowError show = fatalShowError.load())
        runFatalStep([&] { show(sourceFile ? sourceFile : "", line, message); });
    if (FatalShutdownRoot shutdown = fatalShutdownRoot.load())
        runFatalStep(shutdown);
    endProcess();
}

[[noreturn]] void endProcessWithCode(int code) {
    closeLogFile();
    endProcess(code);
}

void openLogFile() {
    Platform::createDirectoryRecursive(LOGS_DIR);
    int fd = ::open(LOG_FILE.toUTF8().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        THROW_EXCEPTION(Exception("Can't open log file", errno));
    FunctionMutexLock hold(logMutex());
    retireLogFile(logFile.exchange(fd));
}

void closeLogFile() {
    FunctionMutexLock hold(logMutex());
    retireLogFile(logFile.exchange(-1));
}

bool isLogFileOpen() {
    return logFile.load() >= 0;
}

void logVersionLine() {
    if (DEBUG_LEVEL >= 1)
        debugF(std::string("Corvane SOFTWARE_VERSION=") + SOFTWARE_VERSION +
                   " PROTOCOL_VERSION=" + PROTOCOL_VERSION,
               1, __FILE__, __LINE__);
}

void setFatalShowError(FatalShowError step) {
    fatalShowError.store(step);
}
void setFatalShutdownRoot(FatalShutdownRoot step) {
    fatalShutdownRoot.store(step);
}

} // namespace Velmora
