#pragma once
// The two storage parts of a self-managed location, which the concrete location implements itself
// (the disk location over files and an SQLite index, the cloud location over its web store), and
// the root folder that the disk parts share. None has a virtual destructor: they live as parts of
// the location object that owns them.

#include "platform/FilePath.h"
#include "watch/Chunk.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace Velmora {

class ChunkTransferProgress;
class InputStream;
class OutputStream;
class ProgressCallback;

// The chunk-file store. The caller owns every stream; no operation closes or deletes one.
class BackupStorage {
public:
    // One new file per stream; where each was stored, at the same positions (relative to the
    // location's root for disks).
    virtual std::vector<FilePath> writeBackupFiles(const std::vector<InputStream*>& streams,
                                                   ChunkTransferProgress* progress) = 0;
    // Told of file i and where it went, on the calling thread, in the streams' order.
    using FileWritten = std::function<void(size_t i, const FilePath& path)>;
    // As writeBackupFiles, telling `written` of each file once it and those before it are written,
    // before the call makes them durable and returns: the caller stages their index entries
    // meanwhile. The default tells of every file when all are written.
    virtual std::vector<FilePath> writeBackupFilesTellingEach(const std::vector<InputStream*>& streams,
                                                              ChunkTransferProgress* progress,
                                                              const FileWritten& written) {
        std::vector<FilePath> paths = writeBackupFiles(streams, progress);
        for (size_t i = 0; i < paths.size(); ++i)
            written(i, paths[i]);
        return paths;
    }
    // As writeBackupFiles, except that the files need not be durable yet: syncBackupFiles makes
    // them so. A caller storing batch after batch writes the next batch's files while it syncs
    // those before. The default writes them durable at once.
    virtual std::vector<FilePath> writeBackupFilesUnsynced(const std::vector<InputStream*>& streams,
                                                           ChunkTransferProgress* progress) {
        return writeBackupFiles(streams, progress);
    }
    // Makes every file written so far durable; nothing for a store whose files are so once
    // written.
    virtual void syncBackupFiles() {}
    // True when writeBackupFiles reads its streams on several threads itself, so that a caller
    // need not encode them ahead.
    virtual bool readsStreamsInParallel() const { return false; }
    // Copies stored file i into output i. A stored file holds one chunk file, whose size is
    // known: no more than maxSizes[i] bytes are read of file i, and a larger file fails the read.
    virtual void readBackupFiles(const std::vector<OutputStream*>& outputs,
                                 const std::vector<FilePath>& paths, const std::vector<uint64_t>& maxSizes,
                                 ChunkTransferProgress* progress) = 0;
    virtual void deleteBackupFiles(const std::vector<FilePath>& paths, ProgressCallback* progress) = 0;
    // The files among those that are missing, in input order.
    virtual std::vector<FilePath> testIndexFiles(const std::vector<FilePath>& paths,
                                                 ProgressCallback* progress) = 0;

protected:
    ~BackupStorage() = default;
};

// Index entries added one at a time and kept only once committed; dropped when destroyed before.
class IndexEntries {
public:
    virtual ~IndexEntries() = default;
    virtual void add(const Chunk& chunk, const FilePath& path) = 0;
    virtual void commit() = 0;
};

// The chunk-to-file index.
class IndexStorage {
public:
    virtual void removeIndexEntry(const std::vector<Chunk>& chunks) = 0;
    virtual void clearIndex() = 0;
    // Adds or replaces one entry per position; path i belongs to chunk i.
    virtual void addIndexEntries(const std::vector<Chunk>& chunks, const std::vector<FilePath>& paths) = 0;
    // Appends every entry, chunk and path at the same position.
    virtual void listIndex(std::vector<Chunk>& chunks, std::vector<FilePath>& paths,
                           ProgressCallback* progress) = 0;
    // Empties the map, then puts in it each of the chunks that has an entry, with its path.
    virtual void lookupIndexPath(const std::vector<Chunk>& chunks, std::map<Chunk, FilePath>& paths) = 0;
    // Entries to add as their files are written, as addIndexEntries adds them; the default adds
    // them all at the commit.
    virtual std::unique_ptr<IndexEntries> beginIndexEntries() {
        class Gathered : public IndexEntries {
        public:
            explicit Gathered(IndexStorage& index) : index(index) {}
            void add(const Chunk& chunk, const FilePath& path) override {
                chunks.push_back(chunk);
                paths.push_back(path);
            }
            void commit() override { index.addIndexEntries(chunks, paths); }

        private:
            IndexStorage& index;
            std::vector<Chunk> chunks;
            std::vector<FilePath> paths;
        };
        return std::make_unique<Gathered>(*this);
    }

protected:
    ~IndexStorage() = default;
};

// The root folder of a self-managed location on a disk. The storage parts ask for it at every
// operation, so they follow a location whose drive came back under another mount point.
class IStorageRootDir {
public:
    virtual FilePath getRootDir() const = 0;

protected:
    ~IStorageRootDir() = default;
};

// The root folder held as a value: the import of another user's backups uses one with a
// standalone index.
class StorageRootDirImpl : public IStorageRootDir {
public:
    explicit StorageRootDirImpl(FilePath root) : root(std::move(root)) {}
    FilePath getRootDir() const override { return root; }

private:
    FilePath root;
};

} // namespace Velmora
