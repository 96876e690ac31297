#pragma once
// Deletes local files once the transaction that removed the records pointing at them has
// committed, so that a rolled-back transaction never leaves a row whose file is gone. Each file
// goes through tryDeleteFile, which logs a failure and never throws: one file that cannot be
// deleted does not keep the others. Under a DeferredFileDeletions on the committing thread, the
// files go to its deleting threads instead.

#include "database/DBSession.h"
#include "platform/FilePath.h"

#include <memory>
#include <vector>

namespace Velmora {

class FileDeletionDBPostCommitHook : public Databases::PostCommitHook {
public:
    explicit FileDeletionDBPostCommitHook(const FilePath& file);
    explicit FileDeletionDBPostCommitHook(const std::vector<FilePath>& files);
    ~FileDeletionDBPostCommitHook() override = default;

    // The single file first, then the list in order.
    void postCommit() override;

private:
    std::unique_ptr<FilePath> file;
    std::unique_ptr<std::vector<FilePath>> files;
};

} // namespace Velmora
