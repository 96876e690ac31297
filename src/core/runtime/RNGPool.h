#pragma once
// The process-wide pool of random generators. Every random value of the program is drawn from a
// generator checked out of this pool for one operation; a generator is never shared by two
// threads at once.

#include <cstdint>

#include "runtime/Pool.h"

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace Velmora::Cryptography {

class RNGPool : public Pool<CryptoPP::AutoSeededRandomPool> {
public:
    // Keeps one generator, makes more on demand without limit, and trims the extra ones after
    // 10000 ms unused.
    RNGPool();
    ~RNGPool() override;

    // A uniformly distributed number in [minimum, maximum].
    uint32_t generateWord32(uint32_t minimum, uint32_t maximum);

protected:
    CryptoPP::AutoSeededRandomPool* createItem() override;
    void destroyItem(CryptoPP::AutoSeededRandomPool* generator) override;
    bool testItem(CryptoPP::AutoSeededRandomPool*) override { return true; }
};

// Set once during start-up, before the first thread that uses it starts; read without a lock.
extern RNGPool* rngPool;

RNGPool* constructRNGPool();

} // namespace Velmora::Cryptography
