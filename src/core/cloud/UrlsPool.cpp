#include "cloud/UrlsPool.h"

#include <memory>

namespace Velmora {

UrlsPool::UrlsPool(const FilePath& certificateAuthorityFile)
    // min 1, no hard limit, soft limit 1, no acquire wait, 10000 ms idle, never tested.
    : Pool<Urls>(PoolLimits{1, POOL_UNLIMITED, 1, 0, 10000, 0}),
      certificateAuthorityFile(certificateAuthorityFile) {}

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
