#include "locations/BackupStorageUsingFileSystem.h"

#include "backup/ChunkTransferProgress.h"
#include "backup/ProgressCallback.h"
#include "platform/FileOperations.h"
#include "platform/Utilities.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/TempFiles.h"
#include "runtime/Thread.h"
#include "runtime/Timer.h"
#include "streams/FileStreams.h"

#include <memory>

namespace Velmora {

namespace {

bool isUpperHexDigit(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F');
}

bool isNameCharacter(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' ||
           c == L'-' || c == L'.';
}

ActivityProgress fileCountProgress(uint64_t done, uint64_t total) {
    ActivityProgress report;
    report.done = done;
    report.total = total;
    return report;
}

} // namespace

bool BackupStorageUsingFileSystem::isValidChunkFilePath(const FilePath& relative) {
    if (relative.size() < 4 || !isUpperHexDigit(relative[0]) || !isUpperHexDigit(relative[1]) ||
        relative[2] != L'/')
        return false;
    const std::wstring name = relative.substr(3);
    if (name == L"." || name == L"..")
        return false;
    for (wchar_t c : name)
        if (!isNameCharacter(c))
            return false;
    return true;
}

FilePath BackupStorageUsingFileSystem::fullPathOf(const FilePath& root, const FilePath& relative) {
    if (!isValidChunkFilePath(relative))
        THROW_EXCEPTION(FileException("Refused chunk file path outside the location: " +
                                      Platform::pathForMessage(relative)));
    return root / relative;
}

std::vector<FilePath> BackupStorageUsingFileSystem::writeBackupFiles(const std::vector<InputStream*>& streams,
                                                                     ChunkTransferProgress* progress) {
    const FilePath root = getRootDir();
    std::vector<FilePath> written;
    auto deleteWritten = [&] {
        for (const FilePath& path : written)
            tryDeleteFile(root / path);
    };
    try {
        for (InputStream* stream : streams) {
            const FilePath folder = getRandomHexByte();
            Platform::createDirectory(root / folder);
            const FilePath relative = folder / getUniqueFileName();
            // Listed before the file exists, so that the clean-up also covers a partial file.
            written.push_back(relative);
            FileOutputStream file(root / relative, false, hardFlush);
            copyStream(*stream, file, progress);
            Thread::checkInterrupted();
            if (progress)
                progress->transferEnded(1);
            file.close();
        }
    } catch (ThreadInterruptedException&) {
        LOG_DEBUG(3, "Caught interruption in writeBackupFiles - deleting files now");
        deleteWritten();
        throw;
    } catch (Exception& e) {
        LOG_WARNING_EX("Failed to write files in BackupStorageUsingFileSystem::writeBackupFiles", e);
        deleteWritten();
        THROW_EXCEPTION(NetworkException("Failed to write all the files: " + e.getMessage(), 0));
    }
    return written;
}

void BackupStorageUsingFileSystem::readBackupFiles(const std::vector<OutputStream*>& outputs,
                                                   const std::vector<FilePath>& paths,
                                                   ChunkTransferProgress* progress) {
    if (outputs.size() != paths.size())
        THROW_EXCEPTION(Exception("Assertion failed."));
    const FilePath root = getRootDir();
    try {
        for (size_t i = 0; i < paths.size(); ++i) {
            FileInputStream file(fullPathOf(root, paths[i]));
            copyStream(file, *outputs[i], progress);
            Thread::checkInterrupted();
            if (progress)
                progress->transferEnded(1);
            file.close();
        }
    } catch (FileException& e) {
        LOG_WARNING_EX("Failed to read files in BackupStorageUsingFileSystem::readBackupFiles", e);
        THROW_EXCEPTION(NetworkException("Failed to read all the files: " + e.getMessage(), 0));
    }
}

void BackupStorageUsingFileSystem::deleteBackupFiles(const std::vector<FilePath>& paths,
                                                     ProgressCallback* progress) {
    const FilePath root = getRootDir();
    for (size_t i = 0; i < paths.size(); ++i) {
        if (progress)
            progress->progress(fileCountProgress(i, paths.size()));
        if (!isValidChunkFilePath(paths[i])) {
            LOG_WARNING("Refused to delete chunk file outside the location: " +
                        Platform::pathForMessage(paths[i]));
            continue;
        }
        tryDeleteFile(root / paths[i]);
    }
}

std::vector<FilePath> BackupStorageUsingFileSystem::testIndexFiles(const std::vector<FilePath>& paths,
                                                                   ProgressCallback* progress) {
    std::vector<FilePath> missing;
    Timer rootCheck(100);
    rootCheck.expire();
    for (size_t i = 0; i < paths.size(); ++i) {
        const FilePath root = getRootDir();
        if (rootCheck.isDone()) {
            if (!Platform::doesFolderExist(root))
                THROW_EXCEPTION(FileException(
                    "Root dir doesn't seem to exist - can't reliably test index files: " + root.toUTF8(), 0));
            if (progress)
                progress->progress(fileCountProgress(i, paths.size()));
            rootCheck.reset();
        }
        if (!isValidChunkFilePath(paths[i])) {
            LOG_WARNING("Refused chunk file path outside the location: " +
                        Platform::pathForMessage(paths[i]));
            missing.push_back(paths[i]);
        } else if (!Platform::doesFileExist(root / paths[i])) {
            missing.push_back(paths[i]);
        }
    }
    return missing;
}

} // namespace Velmora
