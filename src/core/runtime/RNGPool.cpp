/*
 * Serves random numbers from pooled generators: each request checks one out, draws from it and
 * returns the result, while createItem and destroyItem supply and free them.
 */
#include "runtime/RNGPool.h"

#include <cryptopp/osrng.h>

namespace Velmora::Cryptography {

RNGPool* rngPool = nullptr;

namespace {

PoolLimits rngPoolLimits() {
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

RNGPool::RNGPool() : Pool<CryptoPP::AutoSeededRandomPool>(rngPoolLimits()) {}

// Emptied here because destroyItem is virtual: once this destructor finishes, a base destructor
// can no longer reach this override.
RNGPool::~RNGPool() { removeAllItems(-1); }

uint32_t RNGPool::generateWord32(uint32_t minimum, uint32_t maximum) {
    auto generator = autoCheckout(false);
    return generator.item->GenerateWord32(minimum, maximum);
}

CryptoPP::AutoSeededRandomPool* RNGPool::createItem() {
    // Seeding reads the system's entropy source; the generators are made one at a time.
    FunctionMutexLock lock(mutex);
    // Ownership passes to the pool, which gives it back through destroyItem.
    return new CryptoPP::AutoSeededRandomPool();
}

void RNGPool::destroyItem(CryptoPP::AutoSeededRandomPool* generator) { delete generator; }

RNGPool* constructRNGPool() { return new RNGPool(); }

} // namespace Velmora::Cryptography
