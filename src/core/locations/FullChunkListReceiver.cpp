/*
 * Keeps the installed receiver in an atomic pointer, so it can be set and fetched from different
 * threads.
 */
#include "locations/FullChunkListReceiver.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<FullChunkListReceiver*> installedReceiver{nullptr};
}

void setFullChunkListReceiver(FullChunkListReceiver* receiver) {
    installedReceiver.store(receiver);
}

FullChunkListReceiver* getFullChunkListReceiver() {
    return installedReceiver.load();
}

} // namespace Velmora
