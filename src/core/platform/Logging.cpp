#include "platform/Logging.h"

#include "platform/Constants.h"
#include "platform/Conversions.h"
#include "platform/CurrentThread.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Mutex.h"
#include "platform/Thread.h"
#include "platform/TimeStamp.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <iostream>
#include <string_view>
#include <sys/stat.h>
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
// What has been written to the open file, and the files of this run that a crash report reads
// (the one open now and the one before it) beside the run's first, LOG_FILE; under logMutex.
std::atomic<uint64_t> bytesInFile{0};
FilePath currentFile;
FilePath previousFile;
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

std::string formatFileLine(const std::string& message, const char* levelWord, int level,
                           const std::string& threadName, uint32_t threadId, const char* sourceFile,
                           int line) {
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
    return text;
}

void retireLogFile(int fd);
void rotateLogFileLocked(const std::string& threadName, uint32_t threadId);

void writeFileLine(const std::string& message, const char* levelWord, int level, const char* sourceFile,
                   int line, bool lock) {
    // Anything the registry locks for the name is released before logMutex is taken.
    std::string threadName = Thread::getCurrentThreadName();
    uint32_t threadId = Platform::getCurrentThreadID();

    FunctionMutexLock hold;
    if (lock)
        hold.setLock(logMutex());
    {
        struct Counted {
            Counted() { ++writersInFile; }
            ~Counted() { --writersInFile; }
        } counted;
        int fd = logFile.load();
        if (fd < 0)
            return;
        // The time is read under the mutex, so the lines of the file are in time order.
        const std::string text =
            formatFileLine(message, levelWord, level, threadName, threadId, sourceFile, line);
        writeWhole(fd, text);
        bytesInFile += text.size();
    }
    // Only a writer that holds the mutex moves on to the next file: the swap must not race another.
    if (lock && LOG_FILE_MAX_BYTES != 0 && bytesInFile.load() > LOG_FILE_MAX_BYTES)
        rotateLogFileLocked(threadName, threadId);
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

const std::string CONTINUED_FROM = "Log continued from ";

bool isProtectedLogFile(const FilePath& file) {
    return file.equalsLiteral(LOG_FILE) || file.equalsLiteral(currentFile) ||
           file.equalsLiteral(previousFile);
}

// Removes the oldest log files (named as log files are named) while all of them together hold
// more than LOGS_MAX_TOTAL_BYTES, unless DELETE_LOG_FILES is off; the run's first file and the two a crash
// report reads stay. Uses the system calls alone: it runs inside the writer, which must neither log nor be
// interrupted.
void removeLogFilesBeyondTotalLocked() {
    if (LOGS_MAX_TOTAL_BYTES == 0 || !DELETE_LOG_FILES)
        return;
    struct Entry {
        FilePath path;
        struct timespec time;
        uint64_t size;
    };
    std::vector<Entry> entries;
    const std::string folder = LOGS_DIR.toUTF8();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    uint64_t total = 0;
    while (dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() < 8 || !name.starts_with("Log_") || !name.ends_with(".txt"))
            continue;
        const std::string path = folder + "/" + entry->d_name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        total += static_cast<uint64_t>(info.st_size);
        try {
            entries.push_back({FilePath(path), info.st_mtim, static_cast<uint64_t>(info.st_size)});
        } catch (...) {
            // A name that is not UTF-8 is no file this program wrote.
        }
    }
    ::closedir(dir);
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.time.tv_sec != b.time.tv_sec)
            return a.time.tv_sec < b.time.tv_sec;
        return a.time.tv_nsec < b.time.tv_nsec;
    });
    for (const Entry& entry : entries) {
        if (total <= LOGS_MAX_TOTAL_BYTES)
            break;
        if (isProtectedLogFile(entry.path))
            continue;
        if (::unlink(entry.path.toUTF8().c_str()) == 0)
            total -= entry.size;
    }
}

// Goes on in a new file named as the run's first was, for the time now (a later millisecond when
// that name is taken). The new file starts with the version line and the name of the file it
// continues, so that each file can be read alone. When no file can be made the run stays in the
// one it has and tries again once as much again has been written.
void rotateLogFileLocked(const std::string& threadName, uint32_t threadId) {
    bytesInFile = 0;
    const TimeStamp now = Platform::getCurrentTime();
    int fd = -1;
    FilePath path;
    for (int64_t ms = 0; ms < 1000 && fd < 0; ++ms) {
        path = LOGS_DIR /
               (L"Log_" +
                Platform::timeToFileNameString(TimeStamp(now.getTicks() + ms * TimeStamp::TICKS_PER_MS)) +
                L".txt");
        fd = ::open(path.toUTF8().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return;
    }
    if (fd < 0)
        return;
    const FilePath before = currentFile;
    retireLogFile(logFile.exchange(fd));
    previousFile = before;
    currentFile = path;
    std::string head = formatFileLine(std::string("Corvane SOFTWARE_VERSION=") + SOFTWARE_VERSION +
                                          " PROTOCOL_VERSION=" + PROTOCOL_VERSION,
                                      "DEBUG", 1, threadName, threadId, __FILE__, __LINE__);
    head += formatFileLine(CONTINUED_FROM + before.toUTF8(), "DEBUG", 1, threadName, threadId, __FILE__,
                           __LINE__);
    writeWhole(fd, head);
    bytesInFile = head.size();
    removeLogFilesBeyondTotalLocked();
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
    bytesInFile = 0;
    currentFile = LOG_FILE;
    previousFile = FilePath();
}

void closeLogFile() {
    FunctionMutexLock hold(logMutex());
    retireLogFile(logFile.exchange(-1));
    currentFile = FilePath();
    previousFile = FilePath();
}

bool isLogFileOpen() {
    return logFile.load() >= 0;
}

std::vector<FilePath> logFilesForCrashReport() {
    FunctionMutexLock hold(logMutex());
    std::vector<FilePath> files;
    if (!previousFile.empty())
        files.push_back(previousFile);
    if (!currentFile.empty())
        files.push_back(currentFile);
    else if (!LOG_FILE.empty())
        files.push_back(LOG_FILE);
    return files;
}

bool isLogFileKept(const FilePath& file) {
    FunctionMutexLock hold(logMutex());
    return isProtectedLogFile(file);
}

void removeLogFilesBeyondTotal() {
    FunctionMutexLock hold(logMutex());
    removeLogFilesBeyondTotalLocked();
}

FilePath logFileContinuedFrom(const FilePath& logFile) {
    const int fd = ::open(logFile.toUTF8().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FilePath();
    char head[8192];
    ssize_t got;
    do
        got = ::read(fd, head, sizeof head);
    while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return FilePath();
    // The second line, when it names the file this one continues.
    const std::string_view text(head, static_cast<size_t>(got));
    const size_t firstEnd = text.find("\r\n");
    if (firstEnd == std::string_view::npos)
        return FilePath();
    const std::string_view second = text.substr(firstEnd + 2, text.find("\r\n", firstEnd + 2) - firstEnd - 2);
    const size_t message = second.find('\t', second.find('\t') + 1);
    if (message == std::string_view::npos ||
        second.substr(message + 1, CONTINUED_FROM.size()) != CONTINUED_FROM)
        return FilePath();
    const size_t start = message + 1 + CONTINUED_FROM.size();
    const std::string name(second.substr(start, second.find('\t', start) - start));
    try {
        const FilePath before = FilePath(name);
        // Only a file beside this one: the line is read back from a file anyone could have written.
        if (before.getParentFolder().equalsLiteral(logFile.getParentFolder()))
            return before;
    } catch (...) {
    }
    return FilePath();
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
