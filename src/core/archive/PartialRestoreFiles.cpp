#include "archive/PartialRestoreFiles.h"

#include "platform/FileOperations.h"
#include "platform/Utilities.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/TempFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {

namespace {

const char* const PARTIAL_PREFIX = ".corvane-";
const char* const PARTIAL_SUFFIX = ".part";
constexpr int CREATE_ATTEMPTS = 10;
// A record holds one path; anything longer is not one of ours.
constexpr size_t RECORD_LIMIT = 8192;

std::string partialNameOf(const std::string& unique) {
    return PARTIAL_PREFIX + unique + PARTIAL_SUFFIX;
}

// Makes the file exclusively; the errno of a refusal, 0 when made.
int createExclusively(const std::string& path, const std::string& content) {
    const int descriptor = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return errno;
    int error = 0;
    for (size_t done = 0; done < content.size() && error == 0;) {
        const ssize_t wrote = ::write(descriptor, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            error = wrote < 0 ? errno : EIO;
        else
            done += static_cast<size_t>(wrote);
    }
    if (error == 0 && !content.empty() && ALLOW_HARD_FLUSHES && fsync(descriptor) != 0)
        error = errno;
    ::close(descriptor);
    if (error != 0)
        ::unlink(path.c_str());
    return error;
}

std::string readRecord(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return std::string();
    std::string content(RECORD_LIMIT + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t read = ::read(descriptor, content.data() + got, content.size() - got);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            break;
        got += static_cast<size_t>(read);
    }
    ::close(descriptor);
    content.resize(got);
    return got > RECORD_LIMIT ? std::string() : content;
}

} // namespace

FilePath partialRestoreRecordFolder() {
    return DATA_ROOT_DIR / L"Restoring";
}

bool isPartialRestoreFileName(const std::string& name) {
    const std::string prefix = PARTIAL_PREFIX, suffix = PARTIAL_SUFFIX;
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name.find('/') == std::string::npos;
}

PartialRestoreFile::PartialRestoreFile(const FilePath& destination) {
    const FilePath folder = partialRestoreRecordFolder();
    Platform::createDirectoryRecursive(folder);
    const FilePath destinationFolder = destination.getParentFolder();
    for (int attempt = 0;; ++attempt) {
        const std::string unique = getUniqueFileName().toUTF8();
        const FilePath recordPath = folder / FilePath(unique);
        const FilePath partialPath = destinationFolder / FilePath(partialNameOf(unique));
        // Recorded first: a kill at any later moment leaves a partial file that the next start
        // knows.
        int error = createExclusively(recordPath.toUTF8(), partialPath.toUTF8());
        if (error == 0) {
            error = createExclusively(partialPath.toUTF8(), std::string());
            if (error == 0) {
                record = recordPath;
                partial = partialPath;
                return;
            }
            ::unlink(recordPath.toUTF8().c_str());
        }
        if (error != EEXIST || attempt + 1 >= CREATE_ATTEMPTS)
            THROW_EXCEPTION(FileException(
                "Can't create file " + (error == 0 ? partialPath : recordPath).toUTF8(), error));
    }
}

PartialRestoreFile::~PartialRestoreFile() {
    if (!partial.empty())
        tryDeleteFile(partial);
    ::unlink(record.toUTF8().c_str());
}

void RestoredFileBatch::add(std::unique_ptr<PartialRestoreFile> partial, const FilePath& destination,
                            const WatchedFile& file, uint32_t version, size_t tag) {
    // Its data goes to the disk while the next files are decoded: the commit's flush then finds
    // little left to wait for.
    if (ALLOW_HARD_FLUSHES)
        Platform::startWritingToDisk(partial->path());
    std::lock_guard<std::mutex> guard(lock);
    entries.push_back(Entry{std::move(partial), destination, file, version, tag});
}

size_t RestoredFileBatch::size() {
    std::lock_guard<std::mutex> guard(lock);
    return entries.size();
}

std::vector<RestoredFileBatch::Failure> RestoredFileBatch::commit() {
    std::vector<Entry> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(entries);
    }
    std::vector<Failure> problems;
    if (taken.empty())
        return problems;
    std::vector<FilePath> from, to;
    from.reserve(taken.size());
    to.reserve(taken.size());
    for (const Entry& entry : taken) {
        from.push_back(entry.partial->path());
        to.push_back(entry.destination);
    }
    const std::vector<std::exception_ptr> failures = Platform::moveFiles(from, to);
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!failures[i]) {
            taken[i].partial->renamed();
            continue;
        }
        try {
            std::rethrow_exception(failures[i]);
        } catch (ExceptionWithLine& e) {
            problems.push_back(Failure{taken[i].tag,
                                       RecoveredFilesProblem{taken[i].file, taken[i].version,
                                                             RecoveredFilesProblem::FILE_SYSTEM, e.getMessage()}});
        }
    }
    // The records go with the entries; the partial files that did not move go with them.
    return problems;
}

uint32_t removeLeftoverPartialRestoreFiles() {
    const std::filesystem::path folder(partialRestoreRecordFolder().toUTF8());
    std::vector<std::filesystem::path> records;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        records.push_back(entry->path());
    uint32_t removed = 0;
    for (const std::filesystem::path& recordPath : records) {
        const std::string partial = readRecord(recordPath.string());
        const std::string name = std::filesystem::path(partial).filename().string();
        struct stat info;
        // Only the file that this record was made for, and only while it is still a file of ours.
        if (!isPartialRestoreFileName(name) || name != partialNameOf(recordPath.filename().string()) ||
            partial.front() != '/') {
            LOG_WARNING("Ignored a restore record that names no partial file: " + recordPath.string());
        } else if (::lstat(partial.c_str(), &info) != 0) {
            if (errno != ENOENT)
                LOG_WARNING("Couldn't look at the partial file " + partial + ": " + std::to_string(errno));
        } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
            LOG_WARNING("Left alone " + partial + ": not a partial file of this user");
        } else if (::unlink(partial.c_str()) == 0) {
            LOG_WARNING("Removed the partial file of a restore that did not finish: " + partial);
            ++removed;
        } else {
            LOG_WARNING("Couldn't remove the partial file " + partial + ": " + std::to_string(errno));
        }
        if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT)
            LOG_WARNING("Couldn't remove the restore record " + recordPath.string() + ": " +
                        std::to_string(errno));
    }
    return removed;
}

} // namespace Velmora
