/*
 * Takes a fatal error from its first report to the end of the process. The fatalError() overloads
 * turn an exception into text and meet in one routine, which logs the process state, collects the
 * log copy and the exception text in a private crash folder, shows the error form, shuts the core
 * down, restarts the program if the user chose so, and ends the process. Evidence that can't be
 * gathered is left out, so that the form and the shutdown still get their turn. A process-wide
 * lock admits one thread at a time, while the restart arguments and hooks are set beforehand
 * through the setters.
 */
#include "frontend/window/ExceptionHandler.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/ZipWriter.h"
#include "platform/CrashHandler.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "root/VelmoraClass.h"
#include "supernode/User.h"

#include <QMessageBox>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

// The restarted program is given this environment, so it sees the same variables as the present
// run.
extern char** environ;

namespace Velmora::Frontend {

namespace {

// Recursive because the error form runs an event loop, from which the same thread may report
// another fatal error; a plain mutex would deadlock there. Like the hooks below, it is never
// freed, so it stays usable during exit.
std::recursive_mutex& fatalLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

std::vector<std::string>& restartArguments() {
    static std::vector<std::string>* arguments = new std::vector<std::string>();
    return *arguments;
}

std::function<void()>& beforeRestart() {
    static std::function<void()>* hook = new std::function<void()>();
    return *hook;
}

std::function<void(int)>& endProcess() {
    static std::function<void(int)>* hook = new std::function<void(int)>();
    return *hook;
}

// Reads one number from the text of /proc/self/status and turns kB into bytes: "VmRSS: 2048 kB"
// gives "2097152", while "Threads: 12" has no unit and gives "12". The search includes the line
// break before the key, so the key can't match in the middle of a line. A missing key gives "0".
std::string readStatusField(const std::string& status, const char* key) {
    const std::string prefix = std::string(key) + ":";
    const size_t at = status.find("\n" + prefix);
    if (at == std::string::npos)
        return "0";
    std::istringstream line(status.substr(at + prefix.size() + 1));
    uint64_t value = 0;
    std::string unit;
    line >> value >> unit;
    if (unit == "kB")
        value *= 1024;
    return std::to_string(value);
}

// Builds the log line from the kernel's status text, the open descriptors and the processor times.
// The line break put in front of the status text lets readStatusField() find a key on the first
// line as well.
std::string processInfoLine() {
    std::ifstream in("/proc/self/status");
    const std::string status =
        "\n" + std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the added line break is left when the status file can't be read; fatalError() catches
    // this and logs a short message instead.
    if (status.size() < 2)
        throw std::runtime_error("no process status");
    size_t handles = 0;
    // The entries "." and ".." are skipped, but the descriptor opened for this listing is itself
    // counted.
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(fds))
            if (entry->d_name[0] != '.')
                ++handles;
        ::closedir(fds);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // Formats a time as hours, minutes, seconds and microseconds: 3725 s and 42 µs give
    // "01:02:05.000042".
    auto span = [](const timeval& value) {
        char text[64];
        const long long seconds = value.tv_sec;
        std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06ld", seconds / 3600, (seconds / 60) % 60,
                      seconds % 60, static_cast<long>(value.tv_usec));
        return std::string(text);
    };
    // The kernel's fields are mapped to the names used in the report. VmData and VmPeak each fill
    // two of them, and the nonpaged figure is a constant 0.
    return "ProcessInfo: Handle count: " + std::to_string(handles) + " NonpagedSystemMemorySize64: 0" +
           " PagedMemorySize64: " + readStatusField(status, "VmData") +
           " PagedSystemMemorySize64: " + readStatusField(status, "VmPTE") +
           " PeakPagedMemorySize64: " + readStatusField(status, "VmPeak") +
           " PeakVirtualMemorySize64: " + readStatusField(status, "VmPeak") +
           " PeakWorkingSet64: " + readStatusField(status, "VmHWM") +
           " PrivateMemorySize64: " + readStatusField(status, "VmData") +
           " VirtualMemorySize64: " + readStatusField(status, "VmSize") +
           " WorkingSet64: " + readStatusField(status, "VmRSS") +
           " Threads: " + readStatusField(status, "Threads") +
           " PrivilegedProcessorTime: " + span(usage.ru_stime) +
           " UserProcessorTime: " + span(usage.ru_utime);
}

// Writes a file in the crash folder, never through a link planted there.
void writePrivateFile(const std::string& path, const std::string& content) {
    // The open fails if the last part of the path is a symbolic link. Mode 0600 applies to a file
    // created here, while an existing file is emptied and keeps its mode.
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0)
        THROW_EXCEPTION(FileException("Can't write " + path, errno));
    size_t written = 0;
    while (written < content.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from where the last one
        // stopped.
        const ssize_t n = ::write(descriptor, content.data() + written, content.size() - written);
        if (n <= 0) {
            // The error number is saved first, because closing the descriptor may overwrite it.
            const int error = errno;
            ::close(descriptor);
            THROW_EXCEPTION(FileException("Can't write " + path, error));
        }
        written += static_cast<size_t>(n);
    }
    ::close(descriptor);
}

// Appends the file from the offset to the end of target, a file this process has just made.
void appendFileFrom(const std::string& from, const std::string& target, uint64_t offset) {
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        THROW_EXCEPTION(FileException("Can't open " + from, errno));
    // There is no create flag, so the target must already exist; copyLog() makes it from the first
    // log before it appends the others.
    const int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (out < 0) {
        const int error = errno;
        ::close(source);
        THROW_EXCEPTION(FileException("Can't open " + target, error));
    }
    // Closes both descriptors and throws, so the code after a call to it is not reached.
    const auto fail = [&](const std::string& text) {
        const int error = errno;
        ::close(source);
        ::close(out);
        THROW_EXCEPTION(FileException(text, error));
    };
    if (offset != 0 && ::lseek(source, static_cast<off_t>(offset), SEEK_SET) < 0)
        fail("Can't seek in " + from);
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(source, block, sizeof block);
        // A signal can interrupt a read before any data has come; that is not an error, and the
        // read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("Can't read " + from);
        if (got == 0)
            break;
        for (ssize_t written = 0; written < got;) {
            const ssize_t put = ::write(out, block + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                fail("Can't write " + target);
            written += put;
        }
    }
    ::close(source);
    // Some file systems report a failed write only on closing, so the result is checked here,
    // unlike for the source.
    if (::close(out) != 0)
        THROW_EXCEPTION(FileException("Can't write " + target, errno));
}

// A path without a slash comes back whole, because the "not found" value plus one wraps to 0.
std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

} // namespace

void ExceptionHandler::setRestartArguments(std::vector<std::string> arguments) {
    restartArguments() = std::move(arguments);
}

void ExceptionHandler::setBeforeRestart(std::function<void()> hook) {
    beforeRestart() = std::move(hook);
}

void ExceptionHandler::setEndProcess(std::function<void(int)> end) {
    endProcess() = std::move(end);
}

// Returns the crash folder after making it if need be, and throws unless it is a real directory
// owned by the effective user. Errors from creating it are ignored, since the folder may well
// exist already and the check afterwards decides.
std::string ExceptionHandler::crashFolder() {
    const std::string folder = CrashReport::getCrashFolder().toUTF8();
    std::error_code ignored;
    std::filesystem::create_directories(folder.substr(0, folder.rfind('/')), ignored);
    ::mkdir(folder.c_str(), 0700);
    struct stat info {};
    // The link itself is examined, not its target, so a symbolic link to a directory is refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        THROW_EXCEPTION(FileException("The crash folder " + folder + " is not this user's folder", EPERM));
    return folder;
}

// The identifier becomes part of the zip's name. With no user, an empty identifier or an
// exception, a fixed word takes its place, so the report can still be made.
std::string ExceptionHandler::currentUserId() {
    try {
        if (globalUser && !globalUser->getUniqueID().empty())
            return globalUser->getUniqueID().toString();
    } catch (...) {
    }
    return "unknownUser";
}

// Counts units of 100 ns since the start of the year 1, in local time. At the 1970 epoch with an
// offset of one hour, the sum is (3600 + 62135596800) * 10000000 = 621356004000000000.
int64_t ExceptionHandler::localTicksNow() {
    const auto now = std::chrono::system_clock::now();
    const int64_t nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(nanoseconds / 1000000000);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // 62135596800 s lie between the year 1 and 1970.
    return (nanoseconds / 100) + (static_cast<int64_t>(local.tm_gmtoff) + 62135596800LL) * 10000000LL;
}

// Writes one "key=value" line for each part that is not empty. The line number appears only
// together with a file name, so callers that pass an empty file get neither.
std::string ExceptionHandler::exceptionLogText(const std::string& file, int line, const std::string& message,
                                               const ExceptionText* exception) {
    std::string text;
    if (!file.empty())
        text += "file=" + file + ":" + std::to_string(line) + "\n";
    if (!message.empty())
        text += "message=" + message + "\n";
    if (exception) {
        if (!exception->message.empty())
            text += "exceptionMessage=" + exception->message + "\n";
        if (!exception->details.empty())
            text += "exceptionDetails=" + exception->details + "\n";
        if (!exception->source.empty())
            text += "exceptionSource=" + exception->source + "\n";
        if (!exception->targetSite.empty())
            text += "exceptionTargetSite=" + exception->targetSite + "\n";
    }
    return text;
}

ExceptionHandler::ExceptionText ExceptionHandler::describe(const ExceptionWithLine& exception) {
    const std::string site = exception.getSourceFile().empty()
                                 ? std::string()
                                 : exception.getSourceFile() + ":" + std::to_string(exception.getLine());
    return ExceptionText{exception.getMessage(),
                         exception.getMessage() + (site.empty() ? "" : " [" + site + "]"),
                         typeid(exception).name(), site};
}

// A standard exception carries no source position, so the target site stays empty. The type name
// is that of the object actually thrown, not of the base class.
ExceptionHandler::ExceptionText ExceptionHandler::describe(const std::exception& exception) {
    return ExceptionText{exception.what(), exception.what(), typeid(exception).name(), std::string()};
}

std::string ExceptionHandler::copyLog(const std::string& logFile, const std::string& folder) {
    return copyLog(std::vector<std::string>{logFile}, folder);
}

// Joins the logs in the given order into one copy, keeping the last LOG_COPY_LIMIT bytes by
// skipping from the front. If the limit were 100, logs of 60 and 90 bytes would give a skip of 50:
// the last 10 bytes of the first log, then the whole second one. The sizes are taken beforehand,
// so a log that can't be examined throws before the old copy is removed.
std::string ExceptionHandler::copyLog(const std::vector<std::string>& logFiles, const std::string& folder) {
    std::vector<uint64_t> sizes;
    uint64_t total = 0;
    for (const std::string& logFile : logFiles) {
        struct stat info {};
        if (::stat(logFile.c_str(), &info) != 0)
            THROW_EXCEPTION(FileException("Can't read " + logFile, errno));
        sizes.push_back(static_cast<uint64_t>(info.st_size));
        total += sizes.back();
    }
    uint64_t skip = total > LOG_COPY_LIMIT ? total - LOG_COPY_LIMIT : 0;
    const std::string copy = folder + "/Corvane.log";
    // Not through a link planted in the crash folder.
    ::unlink(copy.c_str());
    bool made = false;
    for (size_t i = 0; i < logFiles.size(); ++i) {
        // A log that lies wholly in the skipped part is passed over, but not before the copy
        // exists: the first log goes through the copying branch even when all of it is skipped,
        // since appendFileFrom() needs a target.
        if (skip >= sizes[i] && made) {
            skip -= sizes[i];
            continue;
        }
        // At most this log's own size is skipped here, and the rest of the skip carries over to
        // the next one.
        const uint64_t offset = std::min(skip, sizes[i]);
        skip -= offset;
        if (!made) {
            DotNetUtils::FileCopyShared(FilePath(logFiles[i]), FilePath(copy), false, offset);
            made = true;
        } else {
            appendFileFrom(logFiles[i], copy, offset);
        }
    }
    return copy;
}

std::string ExceptionHandler::zipLogs(const CrashFiles& files, const std::string& folder,
                                      const std::string& userId) {
    // User and local time together form the name, so reports made at different times normally get
    // files of their own.
    const std::string zip = folder + "/" + userId + "_" + std::to_string(localTicksNow()) + ".zip";
    std::vector<ZipEntry> entries;
    std::vector<std::string> names;
    for (const auto& [path, description] : files) {
        const std::string name = baseName(path);
        // Entries are stored under their base names. Of two files such as "a/x.log" and "b/x.log",
        // only the one that comes first goes in, which keeps the names in the zip unique.
        if (std::find(names.begin(), names.end(), name) != names.end())
            continue;
        names.push_back(name);
        entries.push_back(ZipEntry{path, name});
    }
    ::unlink(zip.c_str());
    writeZip(zip, entries);
    return zip;
}

// Starts the running executable again with the stored arguments and reports whether the start
// succeeded; it doesn't wait for the new process. The hook runs before the start is attempted, so
// it has taken effect even if the start then fails.
bool ExceptionHandler::restartProgram() {
    char self[4096];
    // The call doesn't terminate the string, so one byte of the buffer is kept free for the zero
    // set below.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        return false;
    self[length] = '\0';
    if (beforeRestart())
        beforeRestart()();
    // The argument array points into these strings, so this local copy has to live until the
    // process has been started.
    std::vector<std::string> arguments = restartArguments();
    std::vector<char*> argv;
    argv.push_back(self);
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    // The array must end with a null pointer, which is how the new process finds the end of its
    // arguments.
    argv.push_back(nullptr);
    // The data folder is the working folder of the new run; the program is started directly.
    const std::string folder = ROOT_DIR.toUTF8();
    // The change of folder is carried out in the child only; this process keeps its own working
    // folder.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t child = 0;
    // The call returns the error number itself instead of setting errno, so 0 means success.
    const int result = ::posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return result == 0;
}

// The text stays on this stack frame while the main routine uses the pointer to it. The empty file
// name keeps the position out of the log text's first line; it appears as the target site instead.
void ExceptionHandler::fatalError(const ExceptionWithLine& exception) {
    const ExceptionText text = describe(exception);
    fatalError(std::string(), 0, exception.getMessage(), &text, nullptr);
}

void ExceptionHandler::fatalError(const std::string& message, const ExceptionWithLine& exception) {
    const ExceptionText text = describe(exception);
    fatalError(std::string(), 0, message + ": " + exception.getMessage(), &text, nullptr);
}

void ExceptionHandler::fatalError(const std::string& message, const std::exception& exception) {
    const ExceptionText text = describe(exception);
    fatalError(std::string(), 0, message + ": " + exception.what(), &text, nullptr);
}

// The order matters here. State is logged before the log is copied, the form is shown once its
// files are ready, and the core is shut down before a new run starts. The exception and the given
// files may both be null.
void ExceptionHandler::fatalError(const std::string& file, int line, const std::string& message,
                                  const ExceptionText* exception, const CrashFiles* givenFiles) {
    // While one thread is in here, another thread's fatal error waits, so two error forms don't
    // compete.
    std::lock_guard<std::recursive_mutex> guard(fatalLock());
    try {
        LOG_WARNING(processInfoLine());
    } catch (...) {
        LOG_WARNING("Failed to print process info");
    }
    if (velmoraClass) {
        try {
            LOG_WARNING(velmoraClass->getSystemStatusInfo());
        } catch (...) {
            LOG_WARNING("Failed to dump system info");
        }
    }
    CrashFiles files;
    if (givenFiles)
        files = *givenFiles;
    // The name stays empty when the crash folder can't be used. The log copy and the exception
    // file are then skipped, and the form shows only the files that were passed in.
    std::string folder;
    try {
        folder = crashFolder();
    } catch (...) {
    }
    try {
        std::vector<std::string> logFiles;
        for (const FilePath& logFile : logFilesForCrashReport())
            logFiles.push_back(logFile.toUTF8());
        if (!logFiles.empty() && !folder.empty())
            files[copyLog(logFiles, folder)] = "Log File";
    } catch (ExceptionWithLine& e) {
        // Widgets may be used on the UI thread only, so on other threads the failure goes to the
        // log.
        if (isOnUiThread())
            QMessageBox::warning(nullptr, QStringLiteral("Corvane"), QString::fromStdString(e.getMessage()));
        else
            LOG_WARNING("Couldn't copy the log for the crash report: " + e.getMessage());
    }
    // This text reaches the log only after the copy was taken, so the report carries it in a file
    // of its own.
    const std::string text = exceptionLogText(file, line, message, exception);
    LOG_WARNING("Fatal error caught by FrontEnd: " + text);
    try {
        if (!folder.empty()) {
            const std::string path = folder + "/CorvaneException.log";
            writePrivateFile(path, text);
            // The file is listed only after it has been written, so a failed write adds no entry
            // to the report.
            files[path] = "Exception log";
        }
    } catch (...) {
    }
    try {
        Thread::prepareCleanShutDown();
    } catch (...) {
    }
    bool restart = false;
    try {
        // Before the application object exists no form can be shown, and the restart choice stays
        // false.
        if (qApp)
            restart = WindowsInterfaceHelper::instance().errorMessage(files);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("The error message could not be displayed: " + e.getMessage());
        restart = false;
    } catch (std::exception& e) {
        LOG_WARNING(std::string("The error message could not be displayed: ") + e.what());
        restart = false;
    }
    // The core is shut down while this process is still whole and before the restart, so that the
    // new run doesn't start beside a working core.
    if (velmoraClass) {
        try {
            velmoraClass->shutdown(true, false);
        } catch (...) {
        }
    }
    if (restart)
        restartProgram();
    // The log is closed this late because the steps above may still write to it.
    closeLogFile();
    // The hook is given exit code 1. If it returns, control goes on to the ordinary end of the
    // process with the same code.
    if (endProcess())
        endProcess()(1);
    endProcessWithCode(1);
}

} // namespace Velmora::Frontend
