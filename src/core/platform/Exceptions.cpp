#include "platform/Exceptions.h"

#include "platform/Conversions.h"
#include "platform/TextConversion.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Velmora {

const char* ExceptionWithLine::what() {
    whatText = message + " [" + sourceFile + ":" + uitos(line) + "]";
    return whatText.c_str();
}

void ExceptionWithLine::setThrowSite(const char* file, int atLine) const {
    sourceFile = file ? file : "";
    line = static_cast<uint32_t>(atLine);
}

Exception::Exception(const char* text) {
    init(text ? text : "", 0);
}
Exception::Exception(const std::string& text) {
    init(text, 0);
}
Exception::Exception(const std::string& text, int code) {
    init(text, code);
}

NetworkTimeoutException::NetworkTimeoutException() : NetworkException("Network timeout occurred") {}

void Exception::init(const std::string& text, int code) {
    message = text;
    osError = code;
    if (code != 0)
        message += " [OS Error: " + itos(code, 10) + "]";
}

std::string systemErrorText(int code) {
    char buffer[256];
    // The GNU form: the text is either in the buffer or a static string of the library's.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return text ? std::string(text) : "error " + itos(code, 10);
}

std::string ExceptionWithLine::getMessageWithSystemText() const {
    if (osError == 0)
        return message;
    const std::string suffix = " [OS Error: " + itos(osError, 10) + "]";
    if (message.size() < suffix.size() ||
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) != 0)
        return message;
    return message.substr(0, message.size() - suffix.size()) + ": " + systemErrorText(osError);
}

ThreadInterruptedException::ThreadInterruptedException() {
    message = "Thread interrupted";
}

UnknownLoginException::UnknownLoginException(const std::string& loginId)
    : Exception("Unknown login"), id(loginId) {}

VersionNotFoundException::VersionNotFoundException(const std::string& pathUTF8, int64_t versionTime,
                                                   uint32_t versionIndex)
    : ItemNotFoundException("Failed to find Version: " + pathUTF8 + ", " + i64tos(versionTime) + ", " +
                            uitos(versionIndex)),
      path(pathUTF8), time(versionTime), index(versionIndex) {}

UPnPException::UPnPException(bool found, const std::string& text) : Exception(text), deviceFound(found) {}

UPnPException::UPnPException(bool found, const std::string& text, std::vector<uint32_t> succeeded,
                             std::vector<uint32_t> failed)
    : Exception(text), deviceFound(found), succeededPorts(std::move(succeeded)),
      failedPorts(std::move(failed)) {}

CannotBindToPortException::CannotBindToPortException(uint32_t boundPort, int osErrorCode)
    : Exception("Can't bind to port " + itos(static_cast<int>(boundPort), 10) +
                " OS Error: " + itos(osErrorCode, 10)),
      port(boundPort) {}

namespace {

std::string wideOrEmpty(const wchar_t* text) {
    if (!text)
        return "";
    try {
        return Platform::toUTF8(text);
    } catch (ExceptionWithLine&) {
        return "";
    }
}

void newHandler() {
    onCrtNewFailure(0);
}

// Memory held back for the allocation-failure path and given back on its first run, so that its
// log line and exception can still be made when the memory is gone.
constexpr size_t NEW_FAILURE_RESERVE_BYTES = 1 << 20;
std::atomic<void*> newFailureReserve{nullptr};

// How deep the calling thread is in the allocation-failure path. An allocation that fails on that
// path (for its log line or its exception) must not enter it again: it would recurse until the
// stack ran out.
thread_local int newFailureDepth = 0;

} // namespace

void installRuntimeErrorHandlers() {
    if (!newFailureReserve.load()) {
        void* reserve = std::malloc(NEW_FAILURE_RESERVE_BYTES);
        void* none = nullptr;
        if (reserve && !newFailureReserve.compare_exchange_strong(none, reserve))
            std::free(reserve);
    }
    std::set_new_handler(newHandler);
}

void onCrtInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                           unsigned int line, uintptr_t /*reserved*/) {
    std::string text = "Caught CRT invalid parameter error at: " + wideOrEmpty(function) + " in " +
                       wideOrEmpty(file) + ":" + uitos(line) + ". Expression = " + wideOrEmpty(expression);
    logWarningF(text, __FILE__, __LINE__, true, nullptr);
    THROW_EXCEPTION(Exception(text));
}

void onCrtPureCall() {
    const char* text = "Caught CRT pure virtual call";
    logWarningF(text, __FILE__, __LINE__, true, nullptr);
    THROW_EXCEPTION(Exception(text));
}

void onCrtNewFailure(size_t /*size*/) {
    const char* text = "Caught CRT failed new or malloc() call (probably out of memory)";
    if (newFailureDepth > 0)
        throw std::bad_alloc();
    struct Depth {
        Depth() { ++newFailureDepth; }
        ~Depth() { --newFailureDepth; }
    } depth;
    std::free(newFailureReserve.exchange(nullptr));
    try {
        logWarningF(text, __FILE__, __LINE__, true, nullptr);
    } catch (std::bad_alloc&) {
        // Even the reserve was not enough for the line; the exception matters more.
    }
    THROW_EXCEPTION(Exception(text));
}

void dummyCppException() {
    THROW_EXCEPTION(Exception("Dummy exception"));
}

// The C++ runtime offers no hook for a misused library call (an iterator advanced past the end is
// plain undefined behaviour here), so the hook reports the misuse the way a checked library would:
// through the invalid-parameter handler, with no texts.
void dummyCRTException() {
    onCrtInvalidParameter(nullptr, nullptr, nullptr, 0, 0);
}

// A read through a null pointer. On Linux no catch block receives the fault (a signal is not an
// exception), so the warning is logged first and the fault then reaches the crash handler, which
// is what this hook exists to exercise. The pointer is volatile so that the read is really made,
// and the sanitizer's null check is off here so that a sanitized build faults the same way.
__attribute__((no_sanitize("null"))) void dummySysException() {
    logWarningF("Dummy", __FILE__, __LINE__, true, nullptr);
    const char* volatile nothing = nullptr;
    [[maybe_unused]] volatile char c = *nothing;
}

} // namespace Velmora

// A call of a pure virtual function becomes an ordinary exception of the tree in the thread where
// it happened, instead of the runtime's abort.
extern "C" [[noreturn]] void __cxa_pure_virtual() {
    Velmora::onCrtPureCall();
}
