#include "archive/PartialRestoreFiles.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "streams/TempFiles.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Velmora {

// A folder that its owner may not write (a read-only folder of a restore in place) gets the
// owner's write bit while partial files are made, renamed and deleted in it, and its own mode back
// when the last partial file there has gone. Every partial file of one folder shares one grant.
class FolderWriteGrant {
public:
    // The grant for the folder, or nothing when the folder is not this user's or is writable already
    // by its owner, or its mode cannot be changed.
    static std::shared_ptr<FolderWriteGrant> take(const FilePath& folder) {
        const std::string path = folder.toUTF8();
        std::lock_guard<std::mutex> guard(registryLock());
        auto& taken = registry();
        mode_t mode = 0;
        const auto found = taken.find(path);
        if (found != taken.end()) {
            if (std::shared_ptr<FolderWriteGrant> live = found->second.grant.lock())
                return live;
            // Its last holder is on the way out and has not put the mode back yet.
            mode = found->second.mode;
        } else {
            struct stat info;
            if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
                (info.st_mode & S_IWUSR) != 0)
                return nullptr;
            mode = info.st_mode & 07777;
            if (::chmod(path.c_str(), mode | S_IWUSR) != 0)
                return nullptr;
        }
        auto grant = std::shared_ptr<FolderWriteGrant>(new FolderWriteGrant(path));
        taken[path] = Entry{grant, mode};
        return grant;
    }
    ~FolderWriteGrant() {
        std::lock_guard<std::mutex> guard(registryLock());
        auto& taken = registry();
        const auto found = taken.find(path);
        // A later grant took the folder over, mode and all.
        if (found == taken.end() || !found->second.grant.expired() || found->second.owner != this)
            return;
        if (::chmod(path.c_str(), found->second.mode) != 0)
            LOG_WARNING("Couldn't give " + path +
                        " its permissions back after a restore: " + systemErrorText(errno));
        taken.erase(found);
    }
    FolderWriteGrant(const FolderWriteGrant&) = delete;
    FolderWriteGrant& operator=(const FolderWriteGrant&) = delete;

private:
    struct Entry {
        std::weak_ptr<FolderWriteGrant> grant;
        mode_t mode = 0;
        const FolderWriteGrant* owner = nullptr;
        Entry() = default;
        Entry(const std::shared_ptr<FolderWriteGrant>& taken, mode_t before)
            : grant(taken), mode(before), owner(taken.get()) {}
    };
    explicit FolderWriteGrant(std::string folder) : path(std::move(folder)) {}
    static std::mutex& registryLock() {
        static std::mutex lock;
        return lock;
    }
    static std::map<std::string, Entry>& registry() {
        static std::map<std::string, Entry> taken;
        return taken;
    }
    std::string path;
};

namespace {

const char* const PARTIAL_PREFIX = ".corvane-";
const char* const PARTIAL_SUFFIX = ".part";
// The first line of a record of a batch; a record of the earlier form holds an absolute path.
const char* const BATCH_RECORD_HEADER = "corvane restore record 2\n";
constexpr int CREATE_ATTEMPTS = 10;
// A record of the earlier form holds one path; anything longer is not one of ours.
constexpr size_t RECORD_LIMIT = 8192;
// A record of a batch holds its folders; one longer than this is not one of ours.
constexpr size_t BATCH_RECORD_LIMIT = size_t(256) << 20;

std::string partialNameOf(const std::string& unique) {
    return PARTIAL_PREFIX + unique + PARTIAL_SUFFIX;
}

// ".corvane-<stem>-<number>.part"
std::string partialNameOf(const std::string& stem, uint64_t number) {
    return PARTIAL_PREFIX + stem + "-" + std::to_string(number) + PARTIAL_SUFFIX;
}

bool isPartialNameOfStem(const std::string& name, const std::string& stem) {
    const std::string prefix = PARTIAL_PREFIX + stem + "-", suffix = PARTIAL_SUFFIX;
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

int writeAll(int descriptor, const std::string& content) {
    for (size_t done = 0; done < content.size();) {
        const ssize_t wrote = ::write(descriptor, content.data() + done, content.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return wrote < 0 ? errno : EIO;
        done += static_cast<size_t>(wrote);
    }
    return 0;
}

// Makes the folder and those of its ancestors that are missing, walking up only as far as the
// nearest that exists (a restore's folders are mostly deep below one that does). A kept folder is
// made with its kept mode at once, never wider; the owner keeps access until the restore ends.
void makeFolder(const FilePath& folder, const PartialRestoreRecord::KeptModes& keptMode) {
    if (folder.empty() || Platform::doesFolderExist(folder))
        return;
    const std::string path = folder.toUTF8();
    mode_t mode = 0777;
    if (keptMode)
        if (const std::optional<uint16_t> kept = keptMode(folder))
            mode = static_cast<mode_t>((*kept & KEPT_MODE_BITS) | S_IRWXU);
    int error = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    if (error == ENOENT) {
        makeFolder(folder.getParentFolder(), keptMode);
        error = ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
    }
    // Made meanwhile by another file's worker, or by the user: a folder is all it takes.
    if (error == 0 || (error == EEXIST && Platform::doesFolderExist(folder)))
        return;
    THROW_EXCEPTION(FileException("Can't create directory " + path, error));
}

// Makes the file exclusively; the errno of a refusal, 0 when made.
int createExclusively(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return errno;
    ::close(descriptor);
    return 0;
}

std::string readRecord(const std::string& path, size_t limit) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return std::string();
    std::string content;
    struct stat info;
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uint64_t>(info.st_size) > limit) {
        ::close(descriptor);
        return std::string();
    }
    content.resize(static_cast<size_t>(info.st_size) + 1);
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
    return got > limit ? std::string() : content;
}

// A record of the earlier form: the one partial file it names, when it is still a file of ours.
uint32_t removeSinglePartial(const std::filesystem::path& recordPath, const std::string& partial) {
    const std::string name = std::filesystem::path(partial).filename().string();
    struct stat info;
    // Only the file that this record was made for, and only while it is still a file of ours.
    if (partial.size() > RECORD_LIMIT || !isPartialRestoreFileName(name) ||
        name != partialNameOf(recordPath.filename().string()) || partial.front() != '/') {
        LOG_WARNING("Ignored a restore record that names no partial file: " + recordPath.string());
    } else if (::lstat(partial.c_str(), &info) != 0) {
        if (errno != ENOENT)
            LOG_WARNING("Couldn't look at the partial file " + partial + ": " + std::to_string(errno));
    } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        LOG_WARNING("Left alone " + partial + ": not a partial file of this user");
    } else if (::unlink(partial.c_str()) == 0) {
        LOG_WARNING("Removed the partial file of a restore that did not finish: " + partial);
        return 1;
    } else {
        LOG_WARNING("Couldn't remove the partial file " + partial + ": " + std::to_string(errno));
    }
    return 0;
}

// A record of a batch: in each folder it names, the regular files of this user named after its
// stem. A folder whose name was cut short by the kill had no partial file yet.
uint32_t removeBatchPartials(const std::filesystem::path& recordPath, const std::string& content) {
    const std::string stem = recordPath.filename().string();
    uint32_t removed = 0;
    const size_t headerSize = std::string(BATCH_RECORD_HEADER).size();
    for (size_t at = headerSize; at < content.size();) {
        const size_t end = content.find('\0', at);
        if (end == std::string::npos)
            break;
        const std::string folder = content.substr(at, end - at);
        at = end + 1;
        if (folder.empty() || folder.front() != '/') {
            LOG_WARNING("Ignored a folder of a restore record that is not a full path: " +
                        recordPath.string());
            continue;
        }
        const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory < 0) {
            if (errno != ENOENT)
                LOG_WARNING("Couldn't look into " + folder + " for partial files: " + std::to_string(errno));
            continue;
        }
        DIR* listing = ::fdopendir(directory);
        if (!listing) {
            ::close(directory);
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(listing))
            if (isPartialNameOfStem(entry->d_name, stem))
                names.emplace_back(entry->d_name);
        for (const std::string& name : names) {
            const std::string partial = folder + "/" + name;
            struct stat info;
            if (::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT)
                    LOG_WARNING("Couldn't look at the partial file " + partial + ": " +
                                std::to_string(errno));
            } else if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
                LOG_WARNING("Left alone " + partial + ": not a partial file of this user");
            } else if (::unlinkat(directory, name.c_str(), 0) == 0) {
                LOG_WARNING("Removed the partial file of a restore that did not finish: " + partial);
                ++removed;
            } else {
                LOG_WARNING("Couldn't remove the partial file " + partial + ": " + std::to_string(errno));
            }
        }
        ::closedir(listing);
    }
    return removed;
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

PartialRestoreRecord::~PartialRestoreRecord() {
    if (descriptor >= 0)
        ::close(descriptor);
    // Every partial file of the record is gone (each held it): nothing is left for a next start.
    if (!recordPath.empty())
        ::unlink(recordPath.toUTF8().c_str());
}

void PartialRestoreRecord::recordLocked(const std::vector<std::string>& folders) {
    std::string content;
    for (const std::string& folder : folders)
        if (!recorded.count(folder))
            content += folder + '\0';
    if (content.empty())
        return;
    if (descriptor < 0) {
        const FilePath folder = partialRestoreRecordFolder();
        Platform::createDirectoryRecursive(folder);
        for (int attempt = 0;; ++attempt) {
            const std::string unique = getUniqueFileName().toUTF8();
            const FilePath path = folder / FilePath(unique);
            const int made = ::open(path.toUTF8().c_str(),
                                    O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (made >= 0) {
                descriptor = made;
                stem = unique;
                recordPath = path;
                break;
            }
            const int error = errno;
            if (error != EEXIST || attempt + 1 >= CREATE_ATTEMPTS)
                THROW_EXCEPTION(FileException("Can't create file " + path.toUTF8(), error));
        }
    }
    if (length == 0)
        content = BATCH_RECORD_HEADER + content;
    // Each folder on the disk before its first partial file is made: a kill or a crash at any
    // later moment leaves only partial files that the next start knows. A write cut short by a
    // kill leaves a folder without its end mark, which had no partial file yet; one that fails is
    // taken back, so that the next write follows what is whole.
    int error = writeAll(descriptor, content);
    if (error == 0 && ALLOW_HARD_FLUSHES && ::fdatasync(descriptor) != 0)
        error = errno;
    if (error != 0) {
        if (::ftruncate(descriptor, static_cast<off_t>(length)) != 0)
            LOG_WARNING("Couldn't take back what was written to " + recordPath.toUTF8());
        THROW_EXCEPTION(FileException("Can't write file " + recordPath.toUTF8(), error));
    }
    length += content.size();
    for (const std::string& folder : folders)
        recorded.insert(folder);
}

void PartialRestoreRecord::recordFolders(const std::vector<FilePath>& folders) {
    std::vector<std::string> paths;
    paths.reserve(folders.size());
    for (const FilePath& folder : folders)
        paths.push_back(folder.toUTF8());
    std::lock_guard<std::mutex> guard(lock);
    recordLocked(paths);
}

FilePath PartialRestoreRecord::nextPartialPath(const FilePath& folder, const KeptModes& keptMode) {
    const std::string path = folder.toUTF8();
    uint64_t number;
    bool isMade;
    std::string ofStem;
    {
        std::lock_guard<std::mutex> guard(lock);
        recordLocked({path});
        number = next++;
        isMade = made.count(path) > 0;
        ofStem = stem;
    }
    if (!isMade) {
        // Made once for the record's files, not tried again for each of them.
        makeFolder(folder, keptMode);
        std::lock_guard<std::mutex> guard(lock);
        made.insert(path);
    }
    return folder / FilePath(partialNameOf(ofStem, number));
}

void PartialRestoreRecord::forgetMade(const FilePath& folder) {
    std::lock_guard<std::mutex> guard(lock);
    made.erase(folder.toUTF8());
}

PartialRestoreFile::PartialRestoreFile(const FilePath& destination)
    : PartialRestoreFile(destination, std::make_shared<PartialRestoreRecord>()) {}

PartialRestoreFile::PartialRestoreFile(const FilePath& destination, std::shared_ptr<PartialRestoreRecord> of,
                                       const PartialRestoreRecord::KeptModes& keptMode)
    : record(std::move(of)) {
    const FilePath folder = destination.getParentFolder();
    bool remade = false;
    for (int attempt = 0;; ++attempt) {
        const FilePath path = record->nextPartialPath(folder, keptMode);
        const int error = createExclusively(path.toUTF8());
        if (error == 0) {
            partial = path;
            return;
        }
        // A folder the user owns but may not write is written anyway, as the file's own
        // permissions would not stop its owner either.
        if (error == EACCES && !folderGrant) {
            folderGrant = FolderWriteGrant::take(folder);
            if (folderGrant)
                continue;
        }
        // A folder made for an earlier file and removed since is made again, once.
        if (error == ENOENT && !remade) {
            remade = true;
            record->forgetMade(folder);
            continue;
        }
        if (error != EEXIST || attempt + 1 >= CREATE_ATTEMPTS)
            THROW_EXCEPTION(FileException("Can't create file " + path.toUTF8(), error));
    }
}

PartialRestoreFile::~PartialRestoreFile() {
    if (!partial.empty())
        tryDeleteFile(partial);
}

void RestoredFileBatch::expectDestinations(const std::vector<FilePath>& destinations) {
    std::vector<FilePath> folders;
    std::set<FilePath> seen;
    for (const FilePath& destination : destinations) {
        const FilePath folder = destination.getParentFolder();
        if (seen.insert(folder).second)
            folders.push_back(folder);
    }
    std::shared_ptr<PartialRestoreRecord> current;
    {
        std::lock_guard<std::mutex> guard(lock);
        current = record;
    }
    try {
        current->recordFolders(folders);
    } catch (ExceptionWithLine& e) {
        LOG_WARNING("Couldn't record the folders of a restore at once: " + e.getMessage());
    }
}

std::unique_ptr<PartialRestoreFile> RestoredFileBatch::makePartial(const FilePath& destination,
                                                                   const std::vector<KeptFolder>& folders) {
    keepFolders(destination, folders);
    std::shared_ptr<PartialRestoreRecord> current;
    {
        std::lock_guard<std::mutex> guard(lock);
        current = record;
    }
    if (folders.empty())
        return std::make_unique<PartialRestoreFile>(destination, std::move(current));
    return std::make_unique<PartialRestoreFile>(
        destination, std::move(current), [this](const FilePath& folder) { return keptModeOf(folder); });
}

void RestoredFileBatch::keepFolders(const FilePath& destination, const std::vector<KeptFolder>& folders) {
    std::lock_guard<std::mutex> guard(lock);
    FilePath folder = destination.getParentFolder();
    for (const KeptFolder& kept : folders) {
        if (folder.empty() || (!foldersTop.empty() && !folder.isDescendentOf(foldersTop)))
            break;
        auto [at, added] = keptFolders.emplace(folder, kept);
        if (!added && at->second.modified.getTicks() < kept.modified.getTicks())
            at->second = kept;
        folder = folder.getParentFolder();
    }
}

std::optional<uint16_t> RestoredFileBatch::keptModeOf(const FilePath& folder) {
    std::lock_guard<std::mutex> guard(lock);
    const auto at = keptFolders.find(folder);
    if (at == keptFolders.end())
        return std::nullopt;
    return at->second.mode;
}

void RestoredFileBatch::keepFoldersBelow(const FilePath& top) {
    std::lock_guard<std::mutex> guard(lock);
    foldersTop = top;
}

void RestoredFileBatch::restoreFolders() {
    std::map<FilePath, KeptFolder> folders;
    {
        std::lock_guard<std::mutex> guard(lock);
        folders.swap(keptFolders);
    }
    std::vector<std::pair<FilePath, KeptFolder>> deepestFirst(folders.begin(), folders.end());
    std::stable_sort(deepestFirst.begin(), deepestFirst.end(), [](const auto& a, const auto& b) {
        return a.first.toUTF8().size() > b.first.toUTF8().size();
    });
    for (const auto& [folder, kept] : deepestFirst) {
        try {
            Platform::setFolderState(
                folder,
                Platform::FolderState{static_cast<uint16_t>(kept.mode & KEPT_MODE_BITS), kept.modified});
        } catch (FileException& e) {
            LOG_WARNING("Couldn't give the folder " + folder.toUTF8() +
                        " back its permissions and time: " + e.getMessage());
        }
    }
}

void RestoredFileBatch::closeRecord() {
    std::shared_ptr<PartialRestoreRecord> closed = std::make_shared<PartialRestoreRecord>();
    std::lock_guard<std::mutex> guard(lock);
    record.swap(closed);
}

void RestoredFileBatch::add(std::unique_ptr<PartialRestoreFile> partial, const FilePath& destination,
                            const WatchedFile& file, uint32_t version, size_t tag) {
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
    // Each file and folder is flushed on its own, not the whole file system: a restore writes the
    // chunks it fetches and the versions it rebuilds from them into temporary files meanwhile,
    // which a sync of the file system would write to the disk too, only for them to be deleted a
    // moment later (on a file system mounted with discard, each such deletion then waits for the
    // disk to free the file's blocks). The flushes of a batch's files wait for the disk together.
    const std::vector<std::exception_ptr> failures =
        Platform::moveFiles(from, to, Platform::BatchFlush::EACH_FILE);
    for (size_t i = 0; i < taken.size(); ++i) {
        if (!failures[i]) {
            taken[i].partial->renamed();
            continue;
        }
        try {
            std::rethrow_exception(failures[i]);
        } catch (ExceptionWithLine& e) {
            problems.push_back(Failure{taken[i].tag, RecoveredFilesProblem{taken[i].file, taken[i].version,
                                                                           RecoveredFilesProblem::FILE_SYSTEM,
                                                                           e.getMessageWithSystemText()}});
        }
    }
    // The partial files that did not move go with the entries.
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
    const std::string header = BATCH_RECORD_HEADER;
    for (const std::filesystem::path& recordPath : records) {
        const std::string content = readRecord(recordPath.string(), BATCH_RECORD_LIMIT);
        if (content.compare(0, header.size(), header) == 0)
            removed += removeBatchPartials(recordPath, content);
        else
            removed += removeSinglePartial(recordPath, content);
        if (::unlink(recordPath.c_str()) != 0 && errno != ENOENT)
            LOG_WARNING("Couldn't remove the restore record " + recordPath.string() + ": " +
                        std::to_string(errno));
    }
    return removed;
}

} // namespace Velmora
