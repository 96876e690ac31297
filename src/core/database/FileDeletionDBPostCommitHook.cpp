/*
 * Keeps one path or a list of paths until the commit is done, then offers them to the calling
 * thread's deferred deletions and deletes them itself only if the offer is refused.
 */
#include "database/FileDeletionDBPostCommitHook.h"

#include "database/DeferredFileDeletions.h"

#include "platform/Utilities.h"

namespace Velmora {

FileDeletionDBPostCommitHook::FileDeletionDBPostCommitHook(const FilePath& path)
    : file(std::make_unique<FilePath>(path)) {}

FileDeletionDBPostCommitHook::FileDeletionDBPostCommitHook(const std::vector<FilePath>& paths)
    : files(std::make_unique<std::vector<FilePath>>(paths)) {}

void FileDeletionDBPostCommitHook::postCommit() {
    std::vector<FilePath> all;
    if (file)
        all.push_back(*file);
    if (files)
        all.insert(all.end(), files->begin(), files->end());
    // False means that nothing was taken, so the loops below never delete a file twice.
    if (DeferredFileDeletions::deleteLater(all))
        return;
    if (file)
        tryDeleteFile(*file);
    if (files)
        for (const FilePath& path : *files)
            tryDeleteFile(path);
}

} // namespace Velmora
