#include "database/FileDeletionDBPostCommitHook.h"

#include "platform/Utilities.h"

namespace Velmora {

FileDeletionDBPostCommitHook::FileDeletionDBPostCommitHook(const FilePath& path)
    : file(std::make_unique<FilePath>(path)) {}

FileDeletionDBPostCommitHook::FileDeletionDBPostCommitHook(const std::vector<FilePath>& paths)
    : files(std::make_unique<std::vector<FilePath>>(paths)) {}

void FileDeletionDBPostCommitHook::postCommit() {
    if (file)
        tryDeleteFile(*file);
    if (files)
        for (const FilePath& path : *files)
            tryDeleteFile(path);
}

} // namespace Velmora
