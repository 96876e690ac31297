#pragma once
// BackupSets: what the user chose to protect. Root folders, each a BackupSet with the folders and
// files ignored below it, and single files chosen outside every root ("unrooted" files). The rest
// of the system asks one question of it, getBackupSettings: is this path backed up, and with which
// settings. The user changes the choice through a Changes object, which edits a private copy and
// applies it to the live selection in one step.
//
// Paths compare exactly (FilePath::equalsLiteral); "below" is FilePath::isDescendentOf, strictly
// below and never equal. Every container has a recursive mutex of its own; lookups copy a set out
// under its mutex and test the copy, so a reader never waits for long.

#include "platform/FilePath.h"
#include "runtime/Collections.h"
#include "runtime/Serialisable.h"
#include "runtime/SerialisableCollections.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Velmora {

// The snapshot settings that cover a file.
class BackupSettings {
public:
    virtual ~BackupSettings() = default;
    // The least time between two snapshots of a file; 0: the file watcher's global resolution.
    virtual uint32_t getBackupResolutionSec() const = 0;
};

// True when the path is, or lies below, one of the program's own data folders (ROOT_DIR and the
// folders of the archive, other people's chunks, quarantine, the decompression cache and the
// temporary files). Compares the text and, for folders that exist, the identity (device and inode)
// of the path and of each of its ancestors, so another spelling of a data folder (through a
// symbolic link or a bind mount) is recognised too.
bool isInProgramDataFolder(const FilePath& path);
// The same by text alone: strictly below one of the folders.
bool isFileInProgramData(const FilePath& path);

class BackupSets : public Serialisable {
public:
    enum AddResult : int32_t {
        AR_ADDED = 0,
        AR_NOT_FOUND = 1,
        AR_NO_ACCESS = 2, // cannot be read, or a data folder of the program
        AR_ALREADY_EXISTS = 3,
        AR_HIDDEN_OR_SYSTEM = 4,
    };

    // What a selection needs of the file system and of the rest of the program.
    class IFSInteraction {
    public:
        virtual ~IFSInteraction() = default;
        virtual void watchDirectory(const FilePath& dir, bool recursive) = 0;
        // Deletes the backups of the files and of everything below the folders, sparing what the
        // selection still covers.
        virtual void deleteBackups(BackupSets* selection, std::vector<FilePath>& files,
                                   std::vector<FilePath>& dirs, ActivityAndProgressCallback* progress) = 0;
        virtual void scanDirectory(const FilePath& dir) = 0;
        virtual void checkFile(const FilePath& file) = 0;
        // The file watcher's extension rule: files with such an extension are never in a set.
        virtual bool hasIgnoredExtension(const FilePath& file) = 0;
        // True when the item and its ancestors pass the hidden, system and link rules.
        virtual bool includeHiddenSystemItem(const FilePath& path) = 0;
        // Whether the edit would delete backups: the file, or something below the folder, has a
        // watched-file record that is not a restored copy.
        virtual bool hasBackupsOfFile(const FilePath& file) = 0;
        virtual bool hasBackupsInDirectory(const FilePath& dir) = 0;
        // Has the data file saved soon.
        virtual void scheduleSerialise() = 0;
    };

    // One root folder.
    class BackupSet : public Serialisable, public BackupSettings {
    public:
        explicit BackupSet(const FilePath& root = FilePath());
        BackupSet(const BackupSet& other) = default;
        BackupSet& operator=(const BackupSet& other) = default;
        ~BackupSet() override = default;

        // <BackupSet dir="<root>" backupResolution="<s>"><ignoredSubDirs>..</ignoredSubDirs>
        // <ignoredFiles>..</ignoredFiles></BackupSet>
        void serialise(xmlw::XmlStream& x) const override;
        // False, consuming nothing, when the element at the cursor is not a "BackupSet"; false
        // when it has no "dir".
        bool deSerialise(XmlReader* reader) override;
        uint32_t getBackupResolutionSec() const override { return backupResolution; }

        // For a path below the root (or the root itself, which is never ignored): true when it is
        // or lies below an ignored folder. InvalidArgException "Added item must be a sub dir of
        // root" for a path outside the root.
        bool isIgnoredDir(const FilePath& path) const;
        // For a file below the root: an ignored file, or below an ignored folder.
        bool isIgnoredFile(const FilePath& path) const;
        // Nothing (a warning) when the path already lies below an ignored folder.
        void addIgnoredSubDir(const FilePath& path);
        void addIgnoredFile(const FilePath& path);

        FilePath root;
        SetS<FilePath> ignoredSubDirs{"ignoredSubDirs"};
        SetS<FilePath> ignoredFiles{"ignoredFiles"};
        uint32_t backupResolution = 0;

    private:
        void checkUnderRoot(const FilePath& path) const;
        bool canIgnore(const FilePath& path) const;
        // The ignored folder above the path, if any.
        bool findIgnoredAncestor(const FilePath& path, FilePath& ancestor) const;
    };

    class UnrootedSettings : public BackupSettings {
    public:
        uint32_t getBackupResolutionSec() const override { return 0; }
    };

    // One edit of a selection. Made by makeChanges; moved, never copied.
    class Changes {
    public:
        Changes(Changes&& other) noexcept = default;
        Changes& operator=(Changes&& other) noexcept = default;
        Changes(const Changes&) = delete;
        Changes& operator=(const Changes&) = delete;
        ~Changes() = default;

        AddResult addDir(const FilePath& path);
        AddResult addFile(const FilePath& path);
        void removeDir(const FilePath& path);
        void removeFile(const FilePath& path);

        // Whether the edit adds anything, and whether applying it would delete existing backups.
        bool additionsRequired();
        bool deletionsRequired();
        // Replaces the live selection by the edited copy, registers the watches of the new items,
        // has them scanned and, with deleteBackups, deletes the backups of the removed items.
        // InvalidArgException "Cannot apply changes in virtual mode" in virtual mode.
        void applyChanges(bool deleteBackups, ActivityAndProgressCallback* progress);

        // A description of a choice only: no file-system checks, never applied.
        bool virtualMode = false;
        std::set<FilePath> removedFiles;
        std::set<FilePath> removedDirs;
        std::set<FilePath> addedDirs;
        std::map<FilePath, bool> addedFiles; // true: added as an unrooted file
        std::unique_ptr<BackupSets> copy;

    private:
        friend class BackupSets;
        explicit Changes(BackupSets* target);
        void refresh();

        BackupSets* target;
    };

    explicit BackupSets(IFSInteraction* fsInteraction);
    BackupSets(const BackupSets& other);
    BackupSets& operator=(const BackupSets& other);
    ~BackupSets() override = default;

    // <BackupSets><BackupSet ..>..</BackupSet>...<unrootedFiles>..</unrootedFiles></BackupSets>
    void serialise(xmlw::XmlStream& x) const override;
    // False, consuming nothing, unless the element at the cursor is "BackupSets". Reads backup sets
    // up to the first element that is not a complete one, then the unrooted files, then registers
    // the watches of every root and of the folder of every unrooted file.
    bool deSerialise(XmlReader* reader) override;

    // The settings that cover the path, or null when it is not to be backed up. The deepest root
    // that holds the path decides; an unrooted file is covered whatever the roots say. Files in the
    // program's data or with an ignored extension are in no set.
    BackupSettings* getBackupSettings(const FilePath& path, bool isDirectory);
    // True when a root lies below the path (or, with orEqual, is the path), or an unrooted file
    // lies below it.
    bool isAncestorOfBackupDirectory(const FilePath& path, bool orEqual) const;
    std::vector<FilePath> getRootDirectories() const;
    std::vector<FilePath> getUnrootedFiles() const;
    bool anythingChosen() const;
    bool isWatchedDirectory(const FilePath& dir) const;
    Changes makeChanges();

    // For tests and the options views: a copy of one backup set; false when there is none.
    bool getBackupSet(const FilePath& root, BackupSet& out) const;

private:
    BackupSet* findBackupSet(const FilePath& path, bool isDirectory);
    void watchDirectory(const FilePath& dir, bool recursive);
    void registerStartupWatches();

    std::set<FilePath> watchedDirs;
    std::set<FilePath> watchedTrees;
    Map<FilePath, BackupSet> sets;
    // The sets replaced by earlier assignments (an edit of the selection is a rare user action).
    std::vector<std::unique_ptr<std::map<FilePath, BackupSet>>> retiredSets;
    SetS<FilePath> unrootedFiles{"unrootedFiles"};
    UnrootedSettings unrootedSettings;
    IFSInteraction* fsInteraction;
};

} // namespace Velmora
