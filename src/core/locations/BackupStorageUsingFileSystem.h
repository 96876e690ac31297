#pragma once
// BackupStorageUsingFileSystem: the chunk files of a disk location. Every chunk is one file under
// the root folder at the relative path "HH/name": two upper-case hexadecimal digits of a random
// byte (so files spread over at most 256 folders, 00 to FF) and the user's next unique string.
// The file holds exactly the bytes of the stream it was written from.
//
// The relative paths come back from the location's index, which lives on the disk and can be
// written by anyone who holds the disk. A path that is not of the form above is refused: it is
// never opened, read or deleted. Every path is resolved from the root one step at a time without
// following links: a hex folder or a chunk file that is a link (or anything but a plain folder or
// file) is refused too, so nothing outside the location is ever read, written or deleted.

#include "locations/BackupStorage.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Velmora {

class BackupStorageUsingFileSystem : public BackupStorage {
public:
    // hardFlush: the chunk files of a write, and the folder entries that name them, are on the
    // disk before the write returns (the file system is synced once per write).
    BackupStorageUsingFileSystem(bool hardFlush, const IStorageRootDir* rootDir);
    ~BackupStorageUsingFileSystem();
    BackupStorageUsingFileSystem(const BackupStorageUsingFileSystem&) = delete;
    BackupStorageUsingFileSystem& operator=(const BackupStorageUsingFileSystem&) = delete;

    // The streams are read and their files written on several threads at once (each stream by
    // one thread, from its start to its end), so that encoding streams encode in parallel; the
    // progress, the interruption checks and the failure reported follow the streams' order. On
    // an interruption every file written by the call is deleted and the interruption passes on;
    // on any other failure they are deleted too and NetworkException "Failed to write all the
    // files: " + the reason of the first failing stream is thrown. Folders made on the way stay.
    std::vector<FilePath> writeBackupFiles(const std::vector<InputStream*>& streams,
                                           ChunkTransferProgress* progress) override;
    // Tells of each file while the later ones are still being written; a failure thrown by `tell`
    // fails the call as a write's would.
    std::vector<FilePath> writeBackupFilesTellingEach(const std::vector<InputStream*>& streams,
                                                      ChunkTransferProgress* progress,
                                                      const FileWritten& tell) override;
    std::vector<FilePath> writeBackupFilesUnsynced(const std::vector<InputStream*>& streams,
                                                   ChunkTransferProgress* progress) override;
    // One sync of the root's file system (when hardFlush): FileException when it fails.
    void syncBackupFiles() override;
    bool readsStreamsInParallel() const override { return true; }
    // A file that cannot be read, or one larger than its bound (refused before a byte of it is
    // read): NetworkException "Failed to read all the files: " + the reason; the outputs filled
    // before it stay as they are.
    void readBackupFiles(const std::vector<OutputStream*>& outputs, const std::vector<FilePath>& paths,
                         const std::vector<uint64_t>& maxSizes, ChunkTransferProgress* progress) override;
    // Never fails on a file that cannot be deleted; the debug log shows it, and a warning a refused
    // one.
    void deleteBackupFiles(const std::vector<FilePath>& paths, ProgressCallback* progress) override;
    // A refused path counts as missing, so that the self-test drops its index entry. The root
    // folder is tested before the first file and at least every 100 ms, so that an unplugged disk
    // ends the test with FileException "Root dir doesn't seem to exist - can't reliably test index
    // files: " + root instead of reporting every file as missing.
    std::vector<FilePath> testIndexFiles(const std::vector<FilePath>& paths,
                                         ProgressCallback* progress) override;

    // Deletes the chunk files that no index row names: every plain file of a valid chunk path in a
    // plain hex folder whose path is not among `named` and that was last written before the given
    // time. Such files are left by a batch that was killed or failed between writing its files
    // and indexing them; a file younger than the bound may belong to a batch still running.
    // Returns how many went; FileException when the root cannot be opened.
    uint32_t reclaimUnnamedFiles(const std::set<std::string>& named, int64_t olderThanUnixSeconds);

    FilePath getRootDir() const { return rootDir->getRootDir(); }

    // True for a relative chunk path "HH/name": two upper-case hexadecimal digits, one '/', and a
    // name of letters, digits, '_', '-' and '.' that is neither empty nor "." or "..".
    static bool isValidChunkFilePath(const FilePath& relative);

private:
    // FileException "Refused chunk file path outside the location: " + the path when it is not a
    // valid one.
    static void requireValid(const FilePath& relative);
    std::vector<FilePath> writeFiles(const std::vector<InputStream*>& streams,
                                     ChunkTransferProgress* progress, const FileWritten& tell, bool sync);

    class Writers;
    class FolderHandles;
    // The writing threads, made at the first call.
    Writers& startedWriters();
    // Flushes the data of the written files (relative to the open root), on the writing threads
    // at once, and then each of their folders and the root: the batch is durable when this
    // returns, and the rest of the file system is not waited for. A file that has gone since is
    // skipped. FileException "Couldn't hard flush the chunk files to " + root.
    void flushWritten(int rootFd, const FilePath& root, const std::vector<FilePath>& relatives);

    bool hardFlush;
    const IStorageRootDir* rootDir; // not owned
    // The writing threads, started at the first write and kept while the object lives.
    std::unique_ptr<Writers> writers;
    // The hex folders known to exist under knownRoot, so that a write does not try to make its
    // folder again for every file; a folder removed since is made again when its open fails.
    std::mutex knownLock;
    FilePath knownRoot;
    std::set<std::string> knownFolders;
    // The files written without a sync since the last syncBackupFiles; syncLock keeps a sync
    // from returning while another one still flushes files it took from the list.
    std::mutex unsyncedLock;
    std::vector<FilePath> unsynced;
    std::mutex syncLock;
};

} // namespace Velmora
