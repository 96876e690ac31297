#include "platform/UrlsPool.h"

#include <memory>

namespace Velmora {

namespace {

// min 1, no hard limit, soft limit 1, no acquire wait, 10000 ms idle, never tested.
PoolLimits handleLimits() {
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

UrlsPool::UrlsPool(const FilePath& certificateAuthorityFile)
    : Pool<Urls>(handleLimits()), certificateAuthorityFile(certificateAuthorityFile) {}

UrlsPool::~UrlsPool() {
    removeAllItems(-1);
}

Urls* UrlsPool::createItem() {
    auto urls = std::make_unique<Urls>();
    urls->setCertificateAuthorityFile(certificateAuthorityFile);
    return urls.release();
}

void UrlsPool::destroyItem(Urls* urls) {
    delete urls;
}

} // namespace Velmora
