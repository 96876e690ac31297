#include "watch/WriterCheck.h"

#include "platform/Exceptions.h"
#include "platform/SharedOpen.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace Velmora {

namespace {

// A writer that opens the file while the lease is held makes the kernel signal the holder with
// SIGIO, which would end the program by default. The program uses no other SIGIO, so the signal
// is ignored from the first lease on (unless someone installed a handler).
void ignoreLeaseBreakSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (sigaction(SIGIO, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGIO, &ignore, nullptr);
        }
    });
}

class Descriptor {
public:
    explicit Descriptor(int descriptor) : descriptor(descriptor) {}
    ~Descriptor() { Platform::sharedCloseDescriptor(descriptor); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return descriptor; }

private:
    int descriptor;
};

} // namespace

WriterCheck checkForWriters(int descriptor) {
    ignoreLeaseBreakSignal();
    if (fcntl(descriptor, F_SETLEASE, F_RDLCK) == 0) {
        fcntl(descriptor, F_SETLEASE, F_UNLCK);
        return WriterCheck::NO_WRITERS;
    }
    // EAGAIN: open for writing somewhere. EACCES: not the owner and no CAP_LEASE; EINVAL: leases
    // switched off or not supported by the file system.
    return errno == EAGAIN || errno == EBUSY ? WriterCheck::WRITERS : WriterCheck::UNKNOWN;
}

void testReadHandle(const FilePath& file, const WriterCheckFunction& check) {
    Descriptor handle(Platform::sharedOpenDescriptor(file, O_RDONLY, Platform::ShareMode::DenyWriters));
    if (handle.get() < 0)
        THROW_EXCEPTION(FileException("Can't get read handle", errno));
    testOpenReadHandle(handle.get(), check);
}

void testOpenReadHandle(int descriptor, const WriterCheckFunction& check) {
    if (check && check(descriptor) == WriterCheck::WRITERS)
        THROW_EXCEPTION(FileException("Can't get read handle", EAGAIN));
}

} // namespace Velmora
