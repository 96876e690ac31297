#include "platform/CrashHandler.h"

#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/ProgramFolders.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

namespace Velmora {
namespace CrashReport {

namespace {

constexpr unsigned int CPP_EXCEPTION_CODE = 0xe06d7363; // what the Windows build saw for a C++ throw
constexpr int FAULT_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr size_t ALTERNATE_STACK_SIZE = 64 * 1024;

// Everything the handler needs after a fault, prepared while the program was well.
struct Prepared {
    char folder[PATH_MAX] = {};
    char xmlPath[PATH_MAX] = {};
    char xmlTemporary[PATH_MAX] = {};
    char dumpPath[PATH_MAX] = {};
    char dumpTemporary[PATH_MAX] = {};
    char programPath[PATH_MAX] = {};
    char release[65] = {};
    char version[65] = {};
    long processors = 1;
    long localOffsetSeconds = 0;
    bool chain = false;
    struct sigaction previous[sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]] = {};
    std::terminate_handler previousTerminate = nullptr;
};

Prepared prepared;
std::atomic<bool> installed{false};
std::atomic<bool> reporting{false}; // a report after a failure is being written; only one is
std::mutex requestMutex;            // reports written on request
alignas(16) char alternateStack[ALTERNATE_STACK_SIZE];

struct Code {
    unsigned int code;
    const char* name;
};
constexpr Code CODES[] = {
    {0xc0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xc000008c, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xc000008d, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xc000008e, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xc000008f, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xc0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xc0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xc0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xc0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xc0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xc0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xc0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xc0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xc000001d, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xc0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xc00000fd, "EXCEPTION_STACK_OVERFLOW"},
    {0xc0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0xc0000008, "EXCEPTION_INVALID_HANDLE"},
};

// Text written into a fixed buffer and to a descriptor, without the heap.
class Writer {
public:
    explicit Writer(int descriptor) : descriptor(descriptor) {}
    ~Writer() { flush(); }
    Writer& text(const char* value) {
        while (*value)
            put(*value++);
        return *this;
    }
    Writer& character(char c) {
        put(c);
        return *this;
    }
    // Attribute text: the five predefined entities, control characters as '?'.
    Writer& escaped(const char* value) {
        for (; *value; ++value) {
            switch (*value) {
            case '&':
                text("&amp;");
                break;
            case '<':
                text("&lt;");
                break;
            case '>':
                text("&gt;");
                break;
            case '"':
                text("&quot;");
                break;
            case '\'':
                text("&apos;");
                break;
            default:
                put(static_cast<unsigned char>(*value) < 0x20 ? '?' : *value);
            }
        }
        return *this;
    }
    Writer& decimal(unsigned long long value, int width = 0) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int pad = count; pad < width; ++pad)
            put('0');
        while (count > 0)
            put(digits[--count]);
        return *this;
    }
    Writer& hex(unsigned long long value, int width = 0) {
        char digits[20];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        } while (value != 0);
        for (int pad = count; pad < width; ++pad)
            put('0');
        while (count > 0)
            put(digits[--count]);
        return *this;
    }
    // printf's "%#x": 0x and lower-case digits, but a bare 0 for zero.
    Writer& alternateHex(unsigned long long value) {
        if (value == 0)
            return character('0');
        return text("0x").hex(value);
    }
    void flush() {
        size_t done = 0;
        while (done < used) {
            ssize_t written = write(descriptor, buffer + done, used - done);
            if (written <= 0) {
                if (written < 0 && errno == EINTR)
                    continue;
                break;
            }
            done += static_cast<size_t>(written);
        }
        used = 0;
    }

private:
    void put(char c) {
        if (used == sizeof buffer)
            flush();
        buffer[used++] = c;
    }
    int descriptor;
    char buffer[4096];
    size_t used = 0;
};

void copyText(char* target, size_t size, const std::string& text) {
    const size_t length = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// "MM/DD/YYYY HH:MM:SS" of seconds since 1970 in local time; the zero file time for none.
void writeTime(Writer& out, long long seconds, bool known) {
    if (!known) {
        out.text("01/01/1601 00:00:00");
        return;
    }
    seconds += prepared.localOffsetSeconds;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    out.decimal(static_cast<unsigned long long>(month), 2).character('/');
    out.decimal(static_cast<unsigned long long>(day), 2).character('/');
    out.decimal(static_cast<unsigned long long>(year), 4).character(' ');
    out.decimal(static_cast<unsigned long long>(rest / 3600), 2).character(':');
    out.decimal(static_cast<unsigned long long>(rest / 60 % 60), 2).character(':');
    out.decimal(static_cast<unsigned long long>(rest % 60), 2);
}

unsigned long long parseHex(const char*& cursor) {
    unsigned long long value = 0;
    for (;; ++cursor) {
        const char c = *cursor;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
        else
            return value;
    }
}

// Calls the visitor with each file mapped into the process (/proc/self/maps): its path, first
// address and the end of its last adjacent mapping.
template <class Visitor> void forEachModule(Visitor&& visit) {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char chunk[8192];
    char line[PATH_MAX + 128];
    size_t lineLength = 0;
    char current[PATH_MAX] = {};
    unsigned long long base = 0, end = 0;
    auto finishLine = [&] {
        line[lineLength] = '\0';
        lineLength = 0;
        const char* cursor = line;
        const unsigned long long start = parseHex(cursor);
        if (*cursor != '-')
            return;
        ++cursor;
        const unsigned long long stop = parseHex(cursor);
        // perms offset dev inode, then the path after blanks
        for (int field = 0; field < 4; ++field) {
            while (*cursor == ' ')
                ++cursor;
            while (*cursor && *cursor != ' ')
                ++cursor;
        }
        while (*cursor == ' ')
            ++cursor;
        if (*cursor != '/')
            return; // anonymous memory, the heap, the stack
        if (std::strcmp(cursor, current) == 0) {
            end = stop;
            return;
        }
        if (current[0])
            visit(current, base, end);
        std::strncpy(current, cursor, sizeof current - 1);
        base = start;
        end = stop;
    };
    for (;;) {
        const ssize_t count = read(maps, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        for (ssize_t i = 0; i < count; ++i) {
            if (chunk[i] == '\n')
                finishLine();
            else if (lineLength < sizeof line - 1)
                line[lineLength++] = chunk[i];
        }
    }
    if (lineLength > 0)
        finishLine();
    if (current[0])
        visit(current, base, end);
    close(maps);
}

void writeVersionNumbers(Writer& out, const char* release) {
    // "6.1.0-18-amd64": major, minor and build are the first three numbers.
    unsigned long long numbers[3] = {0, 0, 0};
    int index = 0;
    for (const char* c = release; *c && index < 3; ++c) {
        if (*c >= '0' && *c <= '9')
            numbers[index] = numbers[index] * 10 + static_cast<unsigned>(*c - '0');
        else if (*c == '.')
            ++index;
        else
            break;
    }
    out.text(" MajorVersion=\"").decimal(numbers[0]).text("\" MinorVersion=\"").decimal(numbers[1]);
    out.text("\" BuildNumber=\"").decimal(numbers[2]).text("\"");
}

bool writeCrashLog(const ExceptionInfo* exception) {
    const int file = open(prepared.xmlTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return false;
    {
        Writer out(file);
        out.text("<Exception>\n");
        if (exception) {
            out.text("<ExceptionRecord ModuleName=\"").escaped(prepared.programPath);
            out.text("\" ExceptionCode=\"").alternateHex(exception->code);
            out.text("\" ExceptionDescription=\"").text(describeExceptionCode(exception->code));
            out.text("\" ExceptionAddress=\"")
                .alternateHex(exception->address)
                .text("\"></ExceptionRecord>\n");
        }
        // The Windows build names only its own architectures; x86-64 is none of them.
        out.text("<Processor Architecture=\"Unknown\" Level=\"Unknown\" NumberOfProcessors=\"");
        out.decimal(static_cast<unsigned long long>(prepared.processors)).text("\"></Processor>\n");
        out.text("<OperatingSystem");
        writeVersionNumbers(out, prepared.release);
        out.text(" CSDVersion=\"").escaped(prepared.version).text("\"></OperatingSystem>\n");
        out.text("<Modules>\n");
        forEachModule([&](const char* path, unsigned long long base, unsigned long long end) {
            struct stat info;
            const bool known = stat(path, &info) == 0;
            out.text("<Module FullPath=\"").escaped(path);
            out.text("\" BaseAddress=\"0x").hex(base & 0xffffffffull, 8);
            out.text("\" Size=\"0x").hex((end - base) & 0xffffffffull, 8);
            out.text("\" TimeStamp=\"");
            writeTime(out, known ? static_cast<long long>(info.st_mtim.tv_sec) : 0, known);
            out.text("\" FileVersion=\"0.0.0.0\" ProductVersion=\"0.0.0.0\"></Module>\n");
        });
        out.text("</Modules>\n</Exception>\n");
    }
    fsync(file);
    close(file);
    return rename(prepared.xmlTemporary, prepared.xmlPath) == 0;
}

void writeDump(const ExceptionInfo* exception, const char* text) {
    const int file =
        open(prepared.dumpTemporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return;
    {
        Writer out(file);
        out.text("Corvane crash report\nProgram: ").text(prepared.programPath).character('\n');
        if (exception) {
            out.text("Exception: ").text(describeExceptionCode(exception->code)).text(" (");
            out.alternateHex(exception->code).text(")\n");
            if (exception->signal != 0)
                out.text("Signal: ").decimal(static_cast<unsigned>(exception->signal)).character('\n');
            out.text("Address: ").alternateHex(exception->address).character('\n');
        } else {
            out.text("Report requested without an exception\n");
        }
        if (text && *text)
            out.text(text).character('\n');
        out.text("\nBacktrace:\n");
        out.flush();
        void* frames[128];
        const int count = backtrace(frames, 128);
        backtrace_symbols_fd(frames, count, file);
        out.text("\nModules:\n");
        forEachModule([&](const char* path, unsigned long long base, unsigned long long end) {
            out.text("0x").hex(base, 16).text("-0x").hex(end, 16).character(' ').text(path).character('\n');
        });
    }
    fsync(file);
    close(file);
    rename(prepared.dumpTemporary, prepared.dumpPath);
}

void writeReport(const ExceptionInfo* exception, const char* text) {
    writeDump(exception, text);
    writeCrashLog(exception);
}

int signalIndex(int signal) {
    for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; ++i)
        if (FAULT_SIGNALS[i] == signal)
            return static_cast<int>(i);
    return -1;
}

// Hands the signal on (to the handler installed before, or to the default action) once this one
// returns: the signal is raised again while it is blocked, and a fault repeats anyway.
void passOn(int signal) {
    const int index = signalIndex(signal);
    struct sigaction next {};
    if (prepared.chain && index >= 0 && prepared.previous[index].sa_handler != SIG_IGN)
        next = prepared.previous[index];
    else
        next.sa_handler = SIG_DFL;
    sigaction(signal, &next, nullptr);
    raise(signal);
}

void onSignal(int signal, siginfo_t* info, void* context) {
    if (reporting.exchange(true)) {
        // Another thread is reporting: the process ends when it is done.
        for (;;)
            pause();
    }
    ExceptionInfo exception;
    exception.signal = signal;
    exception.code = exceptionCodeOfSignal(signal, info ? info->si_code : 0);
#if defined(__x86_64__)
    if (context)
        exception.address =
            static_cast<unsigned long long>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
    (void)context;
    exception.address = info ? reinterpret_cast<unsigned long long>(info->si_addr) : 0;
#endif
    writeReport(&exception, nullptr);
    passOn(signal);
}

[[noreturn]] void onTerminate() {
    if (!reporting.exchange(true)) {
        // Not a fault: ordinary calls are still safe here, but the report stays heap-free all the same.
        char text[512] = "Uncaught C++ exception";
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (ExceptionWithLine& e) {
                copyText(text, sizeof text,
                         std::string("Uncaught ") + typeid(e).name() + ": " + e.getMessage());
            } catch (std::exception& e) {
                copyText(text, sizeof text, std::string("Uncaught ") + typeid(e).name() + ": " + e.what());
            } catch (...) {
            }
        }
        ExceptionInfo exception;
        exception.code = CPP_EXCEPTION_CODE;
        writeReport(&exception, text);
    }
    // Ends the process; the abort's handler sees that the report is written.
    signal(SIGABRT, SIG_DFL);
    abort();
}

void prepare(bool chainPrevious, const FilePath& folder) {
    const std::string folderText = folder.toUTF8();
    mkdir(folderText.c_str(), 0700);
    chmod(folderText.c_str(), 0700);
    copyText(prepared.folder, sizeof prepared.folder, folderText);

    char program[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    copyText(prepared.programPath, sizeof prepared.programPath,
             length > 0 ? std::string(program, length) : "");
    // The program's name up to its first ".": corvane.xml and corvane.dmp.
    std::string name = prepared.programPath;
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    if (name.empty())
        name = "corvane";
    const std::string base = folderText + "/" + name;
    copyText(prepared.xmlPath, sizeof prepared.xmlPath, base + ".xml");
    copyText(prepared.xmlTemporary, sizeof prepared.xmlTemporary, base + ".xml.tmp");
    copyText(prepared.dumpPath, sizeof prepared.dumpPath, base + ".dmp");
    copyText(prepared.dumpTemporary, sizeof prepared.dumpTemporary, base + ".dmp.tmp");

    utsname system{};
    if (uname(&system) == 0) {
        copyText(prepared.release, sizeof prepared.release, system.release);
        copyText(prepared.version, sizeof prepared.version, system.version);
    }
    prepared.processors = sysconf(_SC_NPROCESSORS_ONLN);
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    prepared.localOffsetSeconds = local.tm_gmtoff;
    prepared.chain = chainPrevious;
    // The first backtrace loads the unwinder, which must not happen inside a signal handler.
    void* frames[4];
    backtrace(frames, 4);
}

} // namespace

const char* describeExceptionCode(unsigned int code) {
    for (const Code& known : CODES)
        if (known.code == code)
            return known.name;
    return "EXCEPTION_UNKNOWN";
}

unsigned int exceptionCodeOfSignal(int signal, int signalCode) {
    switch (signal) {
    case SIGSEGV:
        return 0xc0000005;
    case SIGBUS:
        return signalCode == BUS_ADRALN ? 0x80000002 : 0xc0000006;
    case SIGILL:
        return signalCode == ILL_PRVOPC || signalCode == ILL_PRVREG ? 0xc0000096 : 0xc000001d;
    case SIGFPE:
        switch (signalCode) {
        case FPE_INTDIV:
            return 0xc0000094;
        case FPE_INTOVF:
            return 0xc0000095;
        case FPE_FLTDIV:
            return 0xc000008e;
        case FPE_FLTOVF:
            return 0xc0000091;
        case FPE_FLTUND:
            return 0xc0000093;
        case FPE_FLTRES:
            return 0xc000008f;
        case FPE_FLTINV:
            return 0xc0000090;
        case FPE_FLTSUB:
            return 0xc000008c;
        default:
            return 0xc0000090;
        }
    case SIGABRT:
        return 0x40000015; // the Windows status of a program that aborted: no exception it names
    default:
        return 0;
    }
}

CCrashHandler::CCrashHandler(bool chainPrevious, const FilePath& folder) {
    prepare(chainPrevious, folder);
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; ++i) {
        struct sigaction action {};
        action.sa_sigaction = onSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(FAULT_SIGNALS[i], &action, &prepared.previous[i]);
    }
    prepared.previousTerminate = std::set_terminate(onTerminate);
    installed = true;
    files[L"Crash Dump"] = FilePath(std::string(prepared.dumpPath));
    files[L"Crash Log"] = FilePath(std::string(prepared.xmlPath));
}

CCrashHandler::~CCrashHandler() {
    for (size_t i = 0; i < sizeof FAULT_SIGNALS / sizeof FAULT_SIGNALS[0]; ++i)
        sigaction(FAULT_SIGNALS[i], &prepared.previous[i], nullptr);
    std::set_terminate(prepared.previousTerminate);
    installed = false;
}

ReportFiles CCrashHandler::GenerateErrorReport(const ExceptionInfo* exception) {
    std::lock_guard<std::mutex> lock(requestMutex);
    writeDump(exception, exception ? exception->text.c_str() : nullptr);
    ReportFiles result = files;
    if (!writeCrashLog(exception))
        result[L"Crash Log"] = L"";
    return result;
}

FilePath getCrashFolder() {
    return Platform::getUserDataFolder() / L"Crashes";
}

CCrashHandler* Install(bool chainPrevious, const FilePath& folder) {
    if (installed.load())
        THROW_EXCEPTION(Exception("Assertion failed."));
    return new CCrashHandler(chainPrevious, folder);
}

ReportFiles GenerateErrorReport(void* handler, const ExceptionInfo* exception) {
    return static_cast<CCrashHandler*>(handler)->GenerateErrorReport(exception);
}

ReportFiles findPendingReport(const FilePath& folder) {
    ReportFiles found;
    std::string name;
    char program[PATH_MAX] = {};
    const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
    name = length > 0 ? std::string(program, static_cast<size_t>(length)) : "";
    name = name.substr(name.rfind('/') + 1);
    name = name.substr(0, name.find('.'));
    if (name.empty())
        name = "corvane";
    for (const auto& [description, extension] :
         {std::pair<const wchar_t*, const char*>{L"Crash Dump", ".dmp"}, {L"Crash Log", ".xml"}}) {
        const FilePath file = folder / FilePath(name + extension);
        struct stat info;
        if (stat(file.toUTF8().c_str(), &info) == 0 && S_ISREG(info.st_mode))
            found[description] = file;
    }
    return found;
}

} // namespace CrashReport
} // namespace Velmora
