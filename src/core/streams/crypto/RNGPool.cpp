/*
 * Produces random bytes, words and strings from a shared pool of generators. Each call that needs
 * randomness borrows one generator through Checkout until it returns, while createItem and
 * destroyItem give the pool its way to make and free them. getRNGPool is the access point and
 * creates the pool if none is set.
 */
#include "streams/crypto/RNGPool.h"

#include <cryptopp/osrng.h>
#include <mutex>

namespace Velmora {
namespace Cryptography {

RNGPool* rngPool = nullptr;

namespace {

// min 1, no hard limit, soft limit 1, no acquire wait, 10000 ms idle, never tested.
PoolLimits generatorLimits() {
    PoolLimits limits;
    limits.min = 1;
    limits.hardLimit = POOL_UNLIMITED;
    limits.softLimit = 1;
    limits.acquireTimeoutMs = 0;
    limits.idleTimeoutMs = 10000;
    limits.testAgeMs = 0;
    return limits;
}

} // namespace

RNGPool::RNGPool() : Pool<CryptoPP::AutoSeededRandomPool>(generatorLimits()) {}

RNGPool::~RNGPool() {
    // Has to happen in this destructor: once it is over, a virtual call from Pool no longer
    // reaches destroyItem.
    removeAllItems(-1);
}

CryptoPP::AutoSeededRandomPool* RNGPool::createItem() {
    // Seeding reads the kernel's generator; the generators are made one at a time.
    FunctionMutexLock hold(mutex);
    return new CryptoPP::AutoSeededRandomPool();
}

void RNGPool::destroyItem(CryptoPP::AutoSeededRandomPool* generator) {
    delete generator;
}

bytes RNGPool::generateRandomBytes(uint32_t count) {
    bytes result(count, '\0');
    // An empty request returns before a generator is borrowed.
    if (count == 0)
        return result;
    Checkout generator(*this);
    (*generator).GenerateBlock(reinterpret_cast<CryptoPP::byte*>(result.data()), count);
    return result;
}

bytes RNGPool::generateAESKey() {
    return generateRandomBytes(32);
}

uint32_t RNGPool::generateRandomWord32(uint32_t min, uint32_t max) {
    Checkout generator(*this);
    return (*generator).GenerateWord32(min, max);
}

std::string RNGPool::generateRandomString(uint32_t count) {
    std::string result;
    result.reserve(count);
    Checkout generator(*this);
    for (uint32_t i = 0; i < count; ++i) {
        CryptoPP::word32 v = (*generator).GenerateWord32(0, 35);
        // 0 to 25 become 97 to 122 (a-z), 26 to 35 become 48 to 57 (0-9).
        result.push_back(static_cast<char>(v < 26 ? 97 + v : v + 22));
    }
    return result;
}

RNGPool* constructRNGPool() {
    return new RNGPool();
}

RNGPool& getRNGPool() {
    static std::once_flag created;
    // Threads arriving together wait for one creation; a pool already set is kept.
    std::call_once(created, [] {
        if (!rngPool)
            rngPool = constructRNGPool();
    });
    return *rngPool;
}

} // namespace Cryptography
} // namespace Velmora
