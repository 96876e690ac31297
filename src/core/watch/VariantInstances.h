#pragma once
// The two process-wide objects of a status table class, one per variant (all files, or without
// recovered files), made on first use and kept until released at the end of the process. An
// object is built outside any lock, since building it reads the database, which may wait for a
// thread that itself asks for the object; when two threads race, the first to install its object
// wins and the other's is dropped, so each variant has exactly one.
//
// Each class also numbers its objects from a counter of its own, taken under the global mutex, so
// that the statement keys of two objects never meet on a connection.

#include "platform/Conversions.h"
#include "platform/Utilities.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace Velmora {

template <class T> class VariantInstances {
public:
    template <class Make> T* get(bool allFiles, Make make) {
        std::atomic<T*>& slot = allFiles ? allObj : nonRecObj;
        if (T* existing = slot.load())
            return existing;
        std::unique_ptr<T> made(make());
        T* expected = nullptr;
        if (slot.compare_exchange_strong(expected, made.get()))
            return made.release();
        return expected;
    }

    void release() {
        delete allObj.exchange(nullptr);
        delete nonRecObj.exchange(nullptr);
    }

    // The next object number of the class, in decimal.
    static std::string takeInstanceNumber() {
        static uint32_t next = 0;
        FunctionMutexLock lock(globalMutex);
        return uitos(next++);
    }

private:
    std::atomic<T*> allObj{nullptr};
    std::atomic<T*> nonRecObj{nullptr};
};

} // namespace Velmora
