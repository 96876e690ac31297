#pragma once
// The exception tree of the core. Every failure travels as an ExceptionWithLine; nearly every
// throw goes through applyLine (or THROW_EXCEPTION), which records the throw site and writes a
// "THROWN" line to the log so the log shows each exception where it arose.

#include "platform/Logging.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace Velmora {

class ExceptionWithLine : public std::exception {
public:
    ExceptionWithLine() = default;
    ExceptionWithLine(const ExceptionWithLine&) = default;
    ExceptionWithLine& operator=(const ExceptionWithLine&) = default;
    ~ExceptionWithLine() override = default;

    // The tree's own text: message + " [" + file + ":" + line + "]". A new virtual operation,
    // deliberately not an override of std::exception::what() (which keeps the standard text).
    // It is non-const because it fills the whatText cache; the text stays valid until the next
    // call on the same object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
    virtual const char* what();
#pragma GCC diagnostic pop

    std::string getMessage() const {
        return message;
    }
    // The message for a person: a trailing " [OS Error: <n>]" becomes ": " + the system's text for
    // the error (strerror), so that "Permission denied" shows where the number stood. Messages
    // without an error code are returned as they are.
    std::string getMessageWithSystemText() const;
    int32_t getOSError() const {
        return osError;
    }
    const std::string& getSourceFile() const {
        return sourceFile;
    }
    uint32_t getLine() const {
        return line;
    }

    // Records the throw site. The site fields are written through a const reference by
    // applyLine, so they are mutable; nothing else about the exception changes.
    void setThrowSite(const char* file, int atLine) const;

protected:
    mutable std::string sourceFile;
    mutable uint32_t line = 0;
    std::string whatText;
    int32_t osError = 0;
    std::string message;
};

class Exception : public ExceptionWithLine {
public:
    Exception(const char* message);
    Exception(const std::string& message);
    Exception(const std::string& message, int osError);

protected:
    void init(const std::string& message, int osError);
};

// Not an Exception: handlers that catch Exception let an interruption pass on to the thread's
// entry wrapper.
class ThreadInterruptedException : public ExceptionWithLine {
public:
    ThreadInterruptedException();
};

#define VELMORA_EXCEPTION_CLASS(Name, Base)                                                                  \
    class Name : public Base {                                                                               \
    public:                                                                                                  \
        using Base::Base;                                                                                    \
    }

VELMORA_EXCEPTION_CLASS(InvalidArgException, Exception);
VELMORA_EXCEPTION_CLASS(NetworkException, Exception);
// A network wait that ran out of time. Its text is its own: whatever it is made with (the socket
// concerned, or nothing), it carries "Network timeout occurred" with OS error 0, which callers
// and logs rely on.
class NetworkTimeoutException : public NetworkException {
public:
    NetworkTimeoutException();
    template <class Concerned>
    explicit NetworkTimeoutException(const Concerned&) : NetworkTimeoutException() {}
};
VELMORA_EXCEPTION_CLASS(UnexpectedNetworkResponseException, NetworkException);
VELMORA_EXCEPTION_CLASS(RDHPNotMultiThreadedException, NetworkException);
VELMORA_EXCEPTION_CLASS(FileException, Exception);
VELMORA_EXCEPTION_CLASS(PoolException, Exception);
VELMORA_EXCEPTION_CLASS(CryptographicException, Exception);
VELMORA_EXCEPTION_CLASS(IntegrityException, CryptographicException);
VELMORA_EXCEPTION_CLASS(VerificationFailedException, IntegrityException);
VELMORA_EXCEPTION_CLASS(InvalidFileFormatException, IntegrityException);
VELMORA_EXCEPTION_CLASS(ItemNotFoundException, Exception);
// A version that has no VERSIONS row; carries the row's key. The message is
// "Failed to find Version: " + path + ", " + time ticks + ", " + index.
class VersionNotFoundException : public ItemNotFoundException {
public:
    using ItemNotFoundException::ItemNotFoundException;
    VersionNotFoundException(const std::string& pathUTF8, int64_t time, uint32_t index);
    std::string path;
    int64_t time = 0;
    uint32_t index = 0;
};
VELMORA_EXCEPTION_CLASS(WatchedFileNotFoundException, ItemNotFoundException);
VELMORA_EXCEPTION_CLASS(SignatureFailedException, Exception);
VELMORA_EXCEPTION_CLASS(NotEnoughSpaceAllowanceException, Exception);
VELMORA_EXCEPTION_CLASS(NotEnoughSpaceOnBuddyException, Exception);
// A failed router port mapping: whether the router had been found, and which ports were mapped
// and which were not when it failed.
class UPnPException : public Exception {
public:
    using Exception::Exception;
    UPnPException(bool deviceFound, const std::string& message);
    UPnPException(bool deviceFound, const std::string& message, std::vector<uint32_t> succeededPorts,
                  std::vector<uint32_t> failedPorts);
    bool deviceFound = false;
    std::vector<uint32_t> succeededPorts;
    std::vector<uint32_t> failedPorts;
};
// The failures of the export and the import of backups through a drive, with the code that tells
// the dialogs what went wrong (always 0 for an export).
class ExportException : public Exception {
public:
    explicit ExportException(const std::string& message, uint32_t code = 0)
        : Exception(message), code(code) {}
    uint32_t getCode() const { return code; }

private:
    uint32_t code;
};
class ImportException : public Exception {
public:
    explicit ImportException(const std::string& message, uint32_t code = 0)
        : Exception(message), code(code) {}
    uint32_t getCode() const { return code; }

private:
    uint32_t code;
};

namespace Databases {
VELMORA_EXCEPTION_CLASS(DatabaseException, Exception);
VELMORA_EXCEPTION_CLASS(SQLiteException, DatabaseException);
} // namespace Databases

// The central server named a login it does not know; id is the user identifier of its fault.
class UnknownLoginException : public Exception {
public:
    explicit UnknownLoginException(const std::string& id);
    std::string id;
};

// The message carries the port and the OS code; osError itself stays 0.
class CannotBindToPortException : public Exception {
public:
    CannotBindToPortException(uint32_t port, int osErrorCode);
    uint32_t port;
};

// Stamps the exception with its throw site and logs the "THROWN" line at level 4; returns the
// same object so that the throw site can throw a copy of it.
template <class T> const T& applyLine(const T& exception, const char* source, int line) {
    exception.setThrowSite(source, line);
    logThrownException(exception, 4);
    return exception;
}

// The throw idiom: THROW_EXCEPTION(FileException("Can't open", errno));
#define THROW_EXCEPTION(...) throw ::Velmora::applyLine((__VA_ARGS__), __FILE__, __LINE__)

// The system's text for an errno value (strerror), as "Permission denied".
std::string systemErrorText(int code);

// Runtime error handlers. installRuntimeErrorHandlers sets the allocation-failure handler; the
// pure-virtual handler is the process's __cxa_pure_virtual; the invalid-parameter handler is
// called directly by code that detects a misuse of a library function.
void installRuntimeErrorHandlers();
[[noreturn]] void onCrtInvalidParameter(const wchar_t* expression, const wchar_t* function,
                                        const wchar_t* file, unsigned int line, uintptr_t reserved);
[[noreturn]] void onCrtPureCall();
[[noreturn]] void onCrtNewFailure(size_t size);

// Test hooks of the debug menu: each provokes one kind of failure.
[[noreturn]] void dummyCppException();
[[noreturn]] void dummyCRTException();
void dummySysException();

} // namespace Velmora
