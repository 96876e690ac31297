/*
 * Builds unique strings from a caller-owned counter and holds, behind one mutex, the process-wide
 * generator that nextUniqueString calls.
 */
#include "streams/UniqueString.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Mutex.h"
#include "platform/TimeStamp.h"
#include "streams/crypto/RNGPool.h"

#include <utility>

namespace Velmora {

namespace {

// Allocated on first use and never destroyed, so code that still runs during static destruction
// can take the lock.
Mutex& sourceMutex() {
    static Mutex& mutex = *new Mutex;
    return mutex;
}

UniqueStringSource& currentSource() {
    static UniqueStringSource& source = *new UniqueStringSource;
    return source;
}

} // namespace

std::string generateUniqueString(uint32_t& counter) {
    ++counter;
    return uitos(counter) + "_" + i64tos(Platform::getCurrentTime().toUnixSeconds()) + "_" +
           uitos(Cryptography::getRNGPool().generateWord32(0, 9999));
}

void setUniqueStringSource(UniqueStringSource source) {
    FunctionMutexLock lock(sourceMutex());
    currentSource() = std::move(source);
}

std::string nextUniqueString() {
    UniqueStringSource source;
    {
        // Only the copy is made under the lock; the source runs outside it, so it can take locks
        // of its own without nesting them inside this one.
        FunctionMutexLock lock(sourceMutex());
        source = currentSource();
    }
    if (!source)
        THROW_EXCEPTION(Exception("No user record to make unique names from"));
    return source();
}

} // namespace Velmora
