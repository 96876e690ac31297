/*
 * Counts the files and bytes of a backup selection on a worker thread. The worker walks the root
 * folders depth first, then the files outside any root, adding to private totals that are copied
 * to the published ones as it goes, so a reader sees them grow. A new start ends the previous
 * count first, and the selection must stay alive until the worker has finished or cancel has
 * returned.
 */
#include "frontend/views/SizeBuilder.h"

#include "platform/Exceptions.h"
#include "platform/FileListing.h"
#include "platform/Logging.h"

#include <sys/stat.h>

namespace Velmora::Frontend {

// The worker uses this object's members, and destroying a std::thread that is still joinable would
// terminate the program.
SizeBuilder::~SizeBuilder() {
    cancel();
}

void SizeBuilder::start(BackupSets* selection) {
    cancel();
    fileSizeCount = 0;
    fileSizeSize = 0;
    runFlag = true;
    // Set before the thread exists, so that a very short run cannot have its final false
    // overwritten here.
    running = true;
    thread = std::thread([this, selection] { run(selection); });
}

void SizeBuilder::cancel() {
    runFlag = false;
    // Still true for a worker that finished by itself, which must be joined too before the thread
    // object is reused.
    if (thread.joinable())
        thread.join();
}

void SizeBuilder::run(BackupSets* selection) {
    size = 0;
    count = 0;
    counted.clear();
    try {
        for (const FilePath& root : selection->getRootDirectories()) {
            try {
                countDirectory(selection, root);
            } catch (ExceptionWithLine& e) {
                // A root that cannot be read ends its own count only.
                LOG_DEBUG(3, "Skipping folder in size count: " + root.toUTF8() + ": " + e.getMessage());
            }
        }
        if (!cancelled()) {
            const std::vector<FilePath> files = selection->getUnrootedFiles();
            for (const FilePath& file : files)
                countFile(selection, file);
            if (!files.empty())
                report();
        }
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught exception while doing ChooseBackupsTreeView::fileSizeAsyncWork: ") +
                    e.what());
    }
    running = false;
}

void SizeBuilder::countDirectory(BackupSets* selection, const FilePath& dir) {
    if (cancelled())
        return;
    std::vector<FilePath> files;
    Platform::listDirFiles(dir, files, false, false);
    for (const FilePath& file : files) {
        countFile(selection, file);
        if (cancelled())
            return;
    }
    // Published before going into the subfolders, so the totals advance folder by folder.
    if (!files.empty())
        report();
    std::vector<FilePath> folders;
    Platform::listDirSubDirs(dir, folders, false, false);
    for (const FilePath& folder : folders) {
        if (cancelled())
            return;
        // A folder without settings is left out together with everything below it.
        if (!selection->getBackupSettings(folder, true))
            continue;
        // Caught at each level, so one unreadable subfolder does not stop the count of its
        // siblings.
        try {
            countDirectory(selection, folder);
        } catch (ExceptionWithLine& e) {
            LOG_DEBUG(3, "Skipping folder in size count: " + folder.toUTF8() + ": " + e.getMessage());
        }
    }
}

void SizeBuilder::countFile(BackupSets* selection, const FilePath& file) {
    // A file reached twice, say through a root and another root inside it, adds its size once.
    if (cancelled() || counted.count(file))
        return;
    if (selection->getBackupSettings(file, false)) {
        struct stat info;
        if (::stat(file.toUTF8().c_str(), &info) == 0) {
            size += static_cast<uint64_t>(info.st_size);
            ++count;
        }
    }
    // Remembered even when not selected or when stat failed, so a second encounter does not repeat
    // the lookup.
    counted.insert(file);
}

void SizeBuilder::report() {
    fileSizeSize = size;
    fileSizeCount = count;
}

} // namespace Velmora::Frontend
