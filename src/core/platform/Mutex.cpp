/*
 * Wraps recursive pthread mutexes behind a handle, with a process-wide switch that turns locking
 * and unlocking into no-ops. Mutex owns one handle from construction to destruction, and
 * FunctionMutexLock borrows it for a scope, so the Mutex must outlive the lock. The switch is read
 * anew at each call, so a lock taken before it was turned on is not released afterwards.
 */
#include "platform/Mutex.h"

#include <pthread.h>

#include <atomic>

#include "platform/Exceptions.h"

namespace Velmora {

namespace Platform {

struct MutexRecord {
    pthread_mutex_t mutex;
};

namespace {

std::atomic<bool> mutexesDisabled{false};

// Checked before the switch is looked at, so a null handle raises even while locking is off.
void requireHandle(MutexHandle handle) {
    if (!handle)
        THROW_EXCEPTION(Exception("Mutex was null!"));
}

} // namespace

MutexHandle createMutex() {
    auto* record = new MutexRecord;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Recursive, so that a method holding the lock can call another method of the same object that
    // takes it too; a default mutex could block the thread on itself.
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&record->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    return record;
}

void lockMutex(MutexHandle handle) {
    requireHandle(handle);
    if (!mutexesDisabled.load(std::memory_order_acquire))
        pthread_mutex_lock(&handle->mutex);
}

void unlockMutex(MutexHandle handle) {
    requireHandle(handle);
    if (!mutexesDisabled.load(std::memory_order_acquire))
        pthread_mutex_unlock(&handle->mutex);
}

void deleteMutex(MutexHandle handle) {
    requireHandle(handle);
    // A mutex still held by an abandoned thread cannot be destroyed; it is freed all the same,
    // since with locking switched off nobody touches it again.
    pthread_mutex_destroy(&handle->mutex);
    delete handle;
}

void setMutexesDisabled(bool disabled) { mutexesDisabled.store(disabled, std::memory_order_release); }
bool areMutexesDisabled() { return mutexesDisabled.load(std::memory_order_acquire); }

} // namespace Platform

Mutex::Mutex() : handle(Platform::createMutex()) {}

Mutex::~Mutex() {
    if (handle) {
        Platform::deleteMutex(handle);
        handle = nullptr;
    }
}

FunctionMutexLock::FunctionMutexLock(const Mutex& mutex) { setLock(mutex); }

FunctionMutexLock::FunctionMutexLock(const Mutex* mutex) {
    if (mutex)
        setLock(*mutex);
}

FunctionMutexLock::~FunctionMutexLock() { unlock(); }

void FunctionMutexLock::setLock(const Mutex& mutex) {
    // One object holds at most one lock: a second would overwrite the handle, and the first could
    // then never be released.
    if (locked)
        THROW_EXCEPTION(Exception("Lock set already"));
    if (!mutex.getHandle())
        return;
    handle = mutex.getHandle();
    Platform::lockMutex(handle);
    // Set only after lockMutex has returned, so if that throws, the destructor has nothing to
    // release.
    locked = true;
}

void FunctionMutexLock::unlock() {
    if (!locked)
        return;
    // The destructor runs this, and an exception leaving a destructor would end the process.
    try {
        Platform::unlockMutex(handle);
    } catch (ExceptionWithLine& e) {
        logWarningF("Error while unlocking mutex: " + e.getMessage(), __FILE__, __LINE__, true, nullptr);
    } catch (std::exception& e) {
        logWarningF(std::string("Error while unlocking mutex: ") + e.what(), __FILE__, __LINE__, true, nullptr);
    }
    locked = false;
}

int setupOpenSSLLocking() { return 0; }
void cleanupOpenSSLLocking() {}

} // namespace Velmora
