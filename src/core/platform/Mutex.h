#pragma once
// The one locking idiom of the core: a Mutex member per object (or one per service) and a
// FunctionMutexLock as the first statement of each method that needs it. The lock is recursive
// and local to the process. Once threads may have died holding locks, the root object switches
// all locking off for the rest of the process.

namespace Velmora {

namespace Platform {

struct MutexRecord;
using MutexHandle = MutexRecord*;

MutexHandle createMutex();
void lockMutex(MutexHandle handle);   // "Mutex was null!" on a null handle
void unlockMutex(MutexHandle handle); // "Mutex was null!" on a null handle
void deleteMutex(MutexHandle handle); // "Mutex was null!" on a null handle
void setMutexesDisabled(bool disabled);
bool areMutexesDisabled();

} // namespace Platform

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    Platform::MutexHandle getHandle() const { return handle; }

private:
    Platform::MutexHandle handle;
};

class FunctionMutexLock {
public:
    FunctionMutexLock() = default;
    explicit FunctionMutexLock(const Mutex& mutex);
    explicit FunctionMutexLock(const Mutex* mutex); // null: not locked
    virtual ~FunctionMutexLock();
    FunctionMutexLock(const FunctionMutexLock&) = delete;
    FunctionMutexLock& operator=(const FunctionMutexLock&) = delete;

    // Lets a scope decide at run time whether to lock; "Lock set already" on a locked lock.
    void setLock(const Mutex& mutex);
    // Releases the hold; a failure is logged as a warning, never thrown.
    void unlock();
    bool isLocked() const { return locked; }

private:
    Platform::MutexHandle handle = nullptr;
    bool locked = false;
};

// The program's OpenSSL set-up. OpenSSL 3 locks for itself and takes no callbacks, so these only
// keep their place in start-up and shutdown: setup returns 0 (success), cleanup does nothing.
int setupOpenSSLLocking();
void cleanupOpenSSLLocking();

} // namespace Velmora
