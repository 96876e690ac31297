// Decoding versions for their callers and writing them out to the user's files:
// FileArchiver::uncompressWatchedFile, uncompressWatchedFileTo, recoverLocalVersion and
// getLocalVersionFile.

#include "archive/FileArchiver.h"
#include "archive/LocalVersionFile.h"
#include "archive/RecoveredFileException.h"
#include "archive/WatchedFileVersions.h"
#include "backup/ProgressCallback.h"
#include "database/Version.h"
#include "platform/FileOperations.h"
#include "platform/Utilities.h"
#include "runtime/Conversions.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/TempFiles.h"
#include "watch/WatchedFile.h"

#include <cryptopp/cryptlib.h>

namespace Velmora {

FilePath FileArchiver::uncompressWatchedFile(const WatchedFile& file, uint32_t version,
                                             const FilePath& destination) {
    WatchedFileVersions run(file);
    return decoder.decode(run, version, destination).path;
}

FilePath FileArchiver::uncompressWatchedFile(const WatchedFile& file, uint32_t version) {
    return uncompressWatchedFile(file, version, FilePath());
}

// The version is decoded beside the destination and then renamed over it: a decode that fails or
// is interrupted leaves the file that was there (often the user's own file, restored in place)
// as it was.
void FileArchiver::uncompressWatchedFileTo(const WatchedFile& file, uint32_t version,
                                           const FilePath& destination) {
    Platform::createParentDirectories(destination);
    const FilePath partial = destination + L"." + getUniqueFileName() + L".part";
    try {
        uncompressWatchedFile(file, version, partial);
        Platform::moveFile(partial, destination, false);
    } catch (...) {
        tryDeleteFile(partial);
        throw;
    }
}

void FileArchiver::recoverLocalVersion(const WatchedFile& file, uint32_t n, FilePath destination,
                                       ProgressCallback* progress) {
    RecoveredFilesProblem problem{file, n, RecoveredFilesProblem::OTHER, ""};
    if (progress)
        progress->progressUnknown();
    try {
        LOG_DEBUG(4, "About to recover local version (" + uitos(n) + ") of file " + file.getFile().toUTF8() +
                         " to " + destination.toUTF8());
        Version version;
        if (!file.getVersion(n, version)) {
            problem.text = "Version doesn't exist";
            THROW_EXCEPTION(RecoveredFileException(problem));
        }
        uncompressWatchedFileTo(file, n, destination);
        LOG_DEBUG(4, "Uncompressed and recovered local version (" + uitos(n) + ") of file " +
                         file.getFile().toUTF8() + " to " + destination.toUTF8());
        if (RECOVER_FILES_RESET_MTIME) {
            try {
                Platform::setFileModifiedTime(destination, version.getTimeStamp());
            } catch (FileException& e) {
                LOG_WARNING_EX("Can't set mtime of " + destination.toUTF8(), e);
            }
        }
    } catch (RecoveredFileException&) {
        throw;
    } catch (FileException& e) {
        problem.problem = RecoveredFilesProblem::FILE_SYSTEM;
        problem.text = e.getMessage();
        THROW_EXCEPTION(RecoveredFileException(problem));
    } catch (Exception& e) {
        problem.text = e.getMessage();
        THROW_EXCEPTION(RecoveredFileException(problem));
    } catch (CryptoPP::Exception& e) {
        problem.text = e.what();
        THROW_EXCEPTION(RecoveredFileException(problem));
    }
}

FilePath FileArchiver::getLocalVersionFile(const WatchedFile& file, uint32_t n) {
    return Velmora::getLocalVersionFile(file, n);
}

} // namespace Velmora
