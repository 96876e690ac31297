#pragma once
// The pool of HTTP handles of one cloud-storage location: one handle kept ready, more made on
// demand without an upper limit, the extra ones trimmed once they have gone unused for 10000 ms.
// A handle keeps its connections between transfers, so pooled handles reuse them.

#include "runtime/Pool.h"
#include "supernode/Urls.h"

namespace Velmora {

class UrlsPool : public Pool<Urls> {
public:
    // Holds no handle yet: the first check-out's upkeep makes one. Every handle made verifies
    // servers against the CA file when one is given, else against the system's store.
    explicit UrlsPool(const FilePath& certificateAuthorityFile = FilePath());
    ~UrlsPool() override;

protected:
    Urls* createItem() override;
    void destroyItem(Urls* urls) override;
    bool testItem(Urls*) override { return true; }

private:
    FilePath certificateAuthorityFile;
};

} // namespace Velmora
