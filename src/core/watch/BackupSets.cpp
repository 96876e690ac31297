/*
 * Answers whether a path is backed up, and lets the user's choice be edited aside and then put in
 * place. A lookup goes through findBackupSet, which picks the deepest root holding the path;
 * getBackupSettings then applies that set's ignored items and falls back to the unrooted files. An
 * edit works on a copy and notes what was added and removed; refresh strikes out notes that later
 * steps of the same edit undid. applyChanges assigns the copy to the live selection first, and
 * then starts watches, scans, deletions and saving, which rely on the new state. Lookups return
 * pointers into the map of sets, so assignment retires the old map instead of destroying it.
 */
#include "watch/BackupSets.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "runtime/XmlReader.h"
#include "runtime/XmlWriter.h"

#include <cstdlib>
#include <limits.h>
#include <utility>

namespace Velmora {

namespace {

// Built anew at each call from the current folder values. An entry may be empty, so the text
// comparisons below skip empty folders.
std::vector<FilePath> programDataFolders() {
    return {ROOT_DIR, MY_FILES_DIR, OTHER_PEOPLES_FILES_DIR, QUARANTINE_DIR, DECOMP_CACHE, TEMP_DIR};
}

// The path as the kernel resolves it (links and ".." followed); empty when it does not resolve.
FilePath resolvedPath(const FilePath& path) {
    char resolved[PATH_MAX];
    // realpath fails when any part of the path does not exist, so a path yet to be created gives
    // an empty result, not a partly resolved one.
    if (path.empty() || !::realpath(path.toUTF8().c_str(), resolved))
        return FilePath();
    return FilePath(std::string(resolved));
}

bool isBelowOrEqual(const FilePath& path, const FilePath& folder) {
    return !folder.empty() && (path.equalsOSCaseAware(folder) || path.isDescendentOf(folder));
}

} // namespace

// Works on text alone and does not touch the disk, which matters because findBackupSet runs it for
// every file lookup while holding the sets mutex.
bool isFileInProgramData(const FilePath& path) {
    for (const FilePath& folder : programDataFolders())
        if (!folder.empty() && path.isDescendentOf(folder))
            return true;
    return false;
}

// Tries the cheap text comparisons first, against each folder as configured and as resolved, and
// collects the folders' identities on the way. The ancestor walk runs only when no text matched.
bool isInProgramDataFolder(const FilePath& path) {
    const std::vector<FilePath> folders = programDataFolders();
    std::vector<Platform::FileIdentity> identities;
    for (const FilePath& folder : folders) {
        if (isBelowOrEqual(path, folder))
            return true;
        Platform::FileIdentity identity;
        if (Platform::getFileIdentity(folder, identity))
            identities.push_back(identity);
        const FilePath resolved = resolvedPath(folder);
        if (!resolved.empty() && isBelowOrEqual(path, resolved))
            return true;
    }
    // Every ancestor of both spellings: the one given and the one the kernel resolves.
    for (FilePath spelling : {path, resolvedPath(path)}) {
        // Both spellings are needed. With a bind mount of a data folder at /mnt/x, /mnt/x/new
        // matches by the identity of /mnt/x, though the text never does. With a link to a folder
        // deep inside a data folder, the ancestors as given miss the data folder, and only those
        // of the resolved path lead up to it.
        for (FilePath current = spelling; !current.empty(); current = current.getParentFolder()) {
            Platform::FileIdentity identity;
            if (Platform::getFileIdentity(current, identity))
                for (const Platform::FileIdentity& data : identities)
                    if (identity == data)
                        return true;
            if (current.isRootPath())
                break;
        }
    }
    return false;
}

// ----- BackupSet -----

BackupSets::BackupSet::BackupSet(const FilePath& setRoot) : root(setRoot) {}

// The ignored folders are written before the ignored files, and deSerialise reads them in that
// same order; change both together.
void BackupSets::BackupSet::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("BackupSet") << xmlw::attr("dir") << root.toUTF8() << xmlw::attr("backupResolution")
      << uitos(backupResolution);
    ignoredSubDirs.serialise(x);
    ignoredFiles.serialise(x);
    x << xmlw::endtag();
}

bool BackupSets::BackupSet::deSerialise(XmlReader* reader) {
    const XMLNodeOrElement* element = getXMLElement(reader, "BackupSet", true);
    if (!element)
        return false;
    if (!element->hasAttribute("dir"))
        return false;
    root = FilePath(element->getAttribute("dir"));
    // Without the attribute the resolution keeps its present value, which is 0 for a fresh set and
    // so means the watcher's global resolution.
    if (element->hasAttribute("backupResolution"))
        backupResolution = stoui(element->getAttribute("backupResolution"));
    ignoredSubDirs.deSerialise(reader);
    ignoredFiles.deSerialise(reader);
    return true;
}

void BackupSets::BackupSet::checkUnderRoot(const FilePath& path) const {
    if (!path.isDescendentOf(root))
        THROW_EXCEPTION(InvalidArgException("Added item must be a sub dir of root"));
}

// Searches a copy of the ignored folders. The test is strictly "below", so an ignored folder is
// not its own ancestor; callers that must match the item itself also ask contains.
bool BackupSets::BackupSet::findIgnoredAncestor(const FilePath& path, FilePath& ancestor) const {
    std::set<FilePath> ignored;
    ignoredSubDirs.getItems(&ignored);
    for (const FilePath& dir : ignored) {
        if (path.isDescendentOf(dir)) {
            ancestor = dir;
            return true;
        }
    }
    return false;
}

bool BackupSets::BackupSet::isIgnoredDir(const FilePath& path) const {
    // This must come before checkUnderRoot, which throws for the root because a path does not lie
    // below itself.
    if (path.equalsLiteral(root))
        return false;
    checkUnderRoot(path);
    FilePath ancestor;
    return ignoredSubDirs.contains(path) || findIgnoredAncestor(path, ancestor);
}

bool BackupSets::BackupSet::isIgnoredFile(const FilePath& path) const {
    checkUnderRoot(path);
    FilePath ancestor;
    return ignoredFiles.contains(path) || findIgnoredAncestor(path, ancestor);
}

// Keeps redundant entries out: with /a/b ignored, ignoring /a/b/c adds nothing. Entries made
// earlier stay, so ignoring /a/b after /a/b/c leaves both in the list.
bool BackupSets::BackupSet::canIgnore(const FilePath& path) const {
    checkUnderRoot(path);
    FilePath ancestor;
    if (findIgnoredAncestor(path, ancestor)) {
        LOG_WARNING("Cannot ignore " + path.toUTF8() + " as ancestor dir " + ancestor.toUTF8() +
                    " is already ignored - nothing  to do");
        return false;
    }
    return true;
}

void BackupSets::BackupSet::addIgnoredSubDir(const FilePath& path) {
    if (canIgnore(path))
        ignoredSubDirs.insert(path);
}

void BackupSets::BackupSet::addIgnoredFile(const FilePath& path) {
    if (canIgnore(path))
        ignoredFiles.insert(path);
}

// ----- BackupSets -----

BackupSets::BackupSets(IFSInteraction* interaction) : fsInteraction(interaction) {}

// The retired sets are not copied, since pointers handed out by the other object are kept alive by
// that object.
BackupSets::BackupSets(const BackupSets& other)
    : watchedDirs(other.watchedDirs), watchedTrees(other.watchedTrees), sets(other.sets),
      unrootedFiles(other.unrootedFiles), fsInteraction(other.fsInteraction) {}

BackupSets& BackupSets::operator=(const BackupSets& other) {
    if (this == &other)
        return *this;
    // Held until the end, so that no lookup under this mutex runs between moving the old sets out
    // and copying the new ones in, when it would find roots missing. Moving a std::map keeps its
    // elements at their addresses, so pointers handed out earlier stay valid; a copy in the
    // retired list would not achieve that.
    FunctionMutexLock setsLock(sets.getMutex());
    FunctionMutexLock unrootedLock(unrootedFiles.getMutex());
    // The records of registered watches come along with the selection, so watchDirectory can still
    // tell which folders need no second registration.
    watchedDirs = other.watchedDirs;
    watchedTrees = other.watchedTrees;
    // Settings handed out by getBackupSettings point into the map; the replaced sets stay alive
    // so that a reader on another thread never holds a dangling pointer.
    retiredSets.push_back(std::make_unique<std::map<FilePath, BackupSet>>(std::move(sets.unlockedItems())));
    sets = other.sets;
    unrootedFiles = other.unrootedFiles;
    fsInteraction = other.fsInteraction;
    return *this;
}

void BackupSets::serialise(xmlw::XmlStream& x) const {
    x << xmlw::tag("BackupSets");
    {
        FunctionMutexLock lock(sets.getMutex());
        for (const auto& [root, set] : sets.unlockedItems())
            set.serialise(x);
    }
    unrootedFiles.serialise(x);
    x << xmlw::endtag();
}

bool BackupSets::deSerialise(XmlReader* reader) {
    FunctionMutexLock lock(sets.getMutex());
    if (!getXMLElement(reader, "BackupSets", true))
        return false;
    for (;;) {
        BackupSet set;
        if (!set.deSerialise(reader))
            break;
        // The key is taken as a separate copy before the set itself is handed over.
        FilePath root = set.root;
        sets.set(root, std::move(set));
    }
    unrootedFiles.deSerialise(reader);
    // Comes last because it reads the roots and unrooted files just loaded.
    registerStartupWatches();
    return true;
}

void BackupSets::registerStartupWatches() {
    for (const FilePath& root : getRootDirectories())
        watchDirectory(root, true);
    // An unrooted file is watched through its folder, without the subfolders. Several files in one
    // folder lead to a single registration, as watchDirectory skips folders it has recorded.
    for (const FilePath& file : getUnrootedFiles())
        watchDirectory(file.getParentFolder(), false);
}

void BackupSets::watchDirectory(const FilePath& dir, bool recursive) {
    // Recursive and plain watches are recorded apart: a folder watched plainly for an unrooted
    // file must still get a recursive watch when it becomes a root.
    std::set<FilePath>& watched = recursive ? watchedTrees : watchedDirs;
    if (watched.count(dir)) {
        LOG_DEBUG(4, "Directory already watched in Platform: " + dir.toUTF8() +
                         " recursive: " + (recursive ? "yes" : "no"));
        return;
    }
    if (fsInteraction)
        fsInteraction->watchDirectory(dir, recursive);
    // Recorded even when there is no file-system interaction to register with.
    watched.insert(dir);
}

// The result points into the map, so a caller that goes on to read or change the set should hold
// the sets mutex across the call; it is recursive, so locking it again here does no harm.
BackupSets::BackupSet* BackupSets::findBackupSet(const FilePath& path, bool isDirectory) {
    FunctionMutexLock lock(sets.getMutex());
    if (!isDirectory) {
        if (isFileInProgramData(path)) {
            LOG_DEBUG(5, "Asked for backup set for protected CV file " + path.toUTF8());
            return nullptr;
        }
        if (fsInteraction && fsInteraction->hasIgnoredExtension(path))
            return nullptr;
    }
    BackupSet* best = nullptr;
    for (auto& [root, set] : sets.unlockedItems()) {
        // A folder may be a root itself, whereas a file has to lie below one.
        const bool qualifies = path.isDescendentOf(root) || (isDirectory && path.equalsLiteral(root));
        // All qualifying roots lie on the path's own line of ancestors, so the longest is the
        // deepest. For /home/u/docs/a.txt, root /home/u/docs wins over /home/u, and the outer
        // set's ignored items no longer count.
        if (qualifies && (!best || root.size() > best->root.size()))
            best = &set;
    }
    return best;
}

BackupSettings* BackupSets::getBackupSettings(const FilePath& path, bool isDirectory) {
    {
        FunctionMutexLock lock(sets.getMutex());
        BackupSet* set = findBackupSet(path, isDirectory);
        // When the deepest set ignores the path, no outer root is tried; only the list of unrooted
        // files can still cover it.
        if (set && !(isDirectory ? set->isIgnoredDir(path) : set->isIgnoredFile(path)))
            return set;
    }
    if (!isDirectory && unrootedFiles.contains(path))
        return &unrootedSettings;
    return nullptr;
}

bool BackupSets::isAncestorOfBackupDirectory(const FilePath& path, bool orEqual) const {
    {
        FunctionMutexLock lock(sets.getMutex());
        for (const auto& [root, set] : sets.unlockedItems())
            if (root.isDescendentOf(path) || (orEqual && root.equalsLiteral(path)))
                return true;
    }
    // The sets mutex has been released by now, so the two mutexes are not held together here.
    FunctionMutexLock lock(unrootedFiles.getMutex());
    for (const FilePath& file : unrootedFiles.unlockedItems())
        if (file.isDescendentOf(path))
            return true;
    return false;
}

std::vector<FilePath> BackupSets::getRootDirectories() const {
    FunctionMutexLock lock(sets.getMutex());
    std::vector<FilePath> roots;
    for (const auto& [root, set] : sets.unlockedItems())
        roots.push_back(root);
    return roots;
}

std::vector<FilePath> BackupSets::getUnrootedFiles() const {
    FunctionMutexLock lock(unrootedFiles.getMutex());
    const auto& files = unrootedFiles.unlockedItems();
    return std::vector<FilePath>(files.begin(), files.end());
}

bool BackupSets::anythingChosen() const {
    return !sets.empty() || !unrootedFiles.empty();
}

bool BackupSets::isWatchedDirectory(const FilePath& dir) const {
    return sets.contains(dir);
}

bool BackupSets::getBackupSet(const FilePath& root, BackupSet& out) const {
    return sets.get(root, out);
}

BackupSets::Changes BackupSets::makeChanges() {
    return Changes(this);
}

// ----- Changes -----

BackupSets::Changes::Changes(BackupSets* selection)
    : copy(std::make_unique<BackupSets>(*selection)), target(selection) {}

namespace {
void checkNotProgramDataFolder(const FilePath& dir) {
    if (isInProgramDataFolder(dir))
        THROW_EXCEPTION(InvalidArgException("Cannot add CV root as a directory"));
}

FilePath normalisedItem(const FilePath& path) {
    FilePath item = Platform::normalisePath(path);
    item.normalise();
    return item;
}
} // namespace

BackupSets::AddResult BackupSets::Changes::addDir(const FilePath& given) {
    const FilePath path = normalisedItem(given);
    LOG_DEBUG(4, "FILEWATCHER: Adding new backup set. Root dir: " + path.toUTF8());
    // Asked before the disk is checked, so a root already chosen is reported as existing even if
    // its folder is gone. Only an exact root counts: a folder inside another root can still become
    // a root of its own, with its own ignored items.
    if (copy->isWatchedDirectory(path)) {
        LOG_WARNING("Backup set already exists for dir " + path.toUTF8());
        return AR_ALREADY_EXISTS;
    }
    if (!virtualMode) {
        if (!Platform::doesFolderExist(path)) {
            LOG_WARNING("Asked to watch a non existant folder" + path.toUTF8());
            return AR_NOT_FOUND;
        }
        if (!Platform::canOpenFile(path)) {
            LOG_WARNING("Asked to watch a folder without read access: " + path.toUTF8());
            return AR_NO_ACCESS;
        }
        if (copy->fsInteraction && !copy->fsInteraction->includeHiddenSystemItem(path)) {
            LOG_WARNING("Asked to watch a file which was hidden/system: " + path.toUTF8());
            return AR_HIDDEN_OR_SYSTEM;
        }
        try {
            checkNotProgramDataFolder(path);
        } catch (InvalidArgException&) {
            // The exception from the data-folder check becomes a result code, so the caller sees
            // the same answer as for an unreadable folder.
            return AR_NO_ACCESS;
        }
    }
    copy->sets.set(path, BackupSet(path));
    addedDirs.insert(path);
    return AR_ADDED;
}

BackupSets::AddResult BackupSets::Changes::addFile(const FilePath& given) {
    const FilePath path = normalisedItem(given);
    if (!virtualMode) {
        if (!Platform::doesFileExist(path)) {
            LOG_WARNING("Asked to watch a non existant file" + path.toUTF8());
            return AR_NOT_FOUND;
        }
        if (copy->fsInteraction && !copy->fsInteraction->includeHiddenSystemItem(path)) {
            LOG_WARNING("Asked to watch a file which was hidden/system: " + path.toUTF8());
            return AR_HIDDEN_OR_SYSTEM;
        }
    }
    // The parent is looked up as a folder, so a file directly in a root finds that root.
    const FilePath parent = path.getParentFolder();
    {
        FunctionMutexLock lock(copy->sets.getMutex());
        BackupSet* set = copy->findBackupSet(parent, true);
        if (set && !set->isIgnoredDir(parent)) {
            // Inside a covered folder, adding a file just means no longer ignoring it. If the
            // folder itself is ignored, the file goes to the unrooted list instead, which covers
            // it despite the ignored folder.
            set->ignoredFiles.remove(path);
            addedFiles[path] = false;
            return AR_ADDED;
        }
    }
    copy->unrootedFiles.insert(path);
    addedFiles[path] = true;
    return AR_ADDED;
}

void BackupSets::Changes::removeDir(const FilePath& path) {
    {
        FunctionMutexLock lock(copy->sets.getMutex());
        // Iterates over a copy of the roots, so removing from the map is harmless to the loop.
        for (const FilePath& root : copy->getRootDirectories())
            if (root.equalsLiteral(path) || root.isDescendentOf(path))
                copy->sets.remove(root);
        // Runs after the roots at or below the path are gone, so it can find only an outer one.
        // With roots /a and /a/b, removing /a/b drops that root and then ignores /a/b in /a;
        // without this step /a would take the folder over and keep backing it up.
        if (BackupSet* set = copy->findBackupSet(path, true))
            set->addIgnoredSubDir(path);
    }
    {
        FunctionMutexLock lock(copy->unrootedFiles.getMutex());
        auto& files = copy->unrootedFiles.unlockedItems();
        for (auto it = files.begin(); it != files.end();)
            it = it->isDescendentOf(path) ? files.erase(it) : std::next(it);
    }
    removedDirs.insert(path);
}

void BackupSets::Changes::removeFile(const FilePath& path) {
    {
        FunctionMutexLock lock(copy->sets.getMutex());
        if (BackupSet* set = copy->findBackupSet(path, false))
            set->addIgnoredFile(path);
    }
    // Done whether or not a set was found, since a file may be listed as unrooted and lie below a
    // root too.
    copy->unrootedFiles.remove(path);
    removedFiles.insert(path);
}

// Tests each noted item against the edited copy: a removal is dropped if the item is covered after
// all, an addition if it no longer is. Removing /a/b and then adding it again thus leaves only the
// addition. The answers to the user and the final apply all start here, so they work from the same
// lists.
void BackupSets::Changes::refresh() {
    for (auto it = removedDirs.begin(); it != removedDirs.end();)
        it = copy->getBackupSettings(*it, true) ? removedDirs.erase(it) : std::next(it);
    for (auto it = removedFiles.begin(); it != removedFiles.end();)
        it = copy->getBackupSettings(*it, false) ? removedFiles.erase(it) : std::next(it);
    for (auto it = addedDirs.begin(); it != addedDirs.end();)
        it = copy->getBackupSettings(*it, true) ? std::next(it) : addedDirs.erase(it);
    for (auto it = addedFiles.begin(); it != addedFiles.end();)
        it = copy->getBackupSettings(it->first, false) ? std::next(it) : addedFiles.erase(it);
}

bool BackupSets::Changes::additionsRequired() {
    refresh();
    return !addedDirs.empty() || !addedFiles.empty();
}

// Stops at the first item that has backups, files before folders. Without a file-system
// interaction nothing can be deleted, so the answer is false.
bool BackupSets::Changes::deletionsRequired() {
    refresh();
    IFSInteraction* interaction = copy->fsInteraction;
    if (!interaction)
        return false;
    for (const FilePath& file : removedFiles)
        if (interaction->hasBackupsOfFile(file))
            return true;
    for (const FilePath& dir : removedDirs)
        if (interaction->hasBackupsInDirectory(dir))
            return true;
    return false;
}

void BackupSets::Changes::applyChanges(bool deleteBackups, ActivityAndProgressCallback* progress) {
    if (virtualMode)
        THROW_EXCEPTION(InvalidArgException("Cannot apply changes in virtual mode"));
    try {
        refresh();
        *target = *copy;
        // From here on everything works on the live selection, which already holds the edit; scans
        // and file checks started below need that to find the new items covered.
        IFSInteraction* interaction = target->fsInteraction;
        for (const FilePath& dir : addedDirs) {
            target->watchDirectory(dir, true);
            if (interaction)
                interaction->scanDirectory(dir);
        }
        for (const auto& [file, unrooted] : addedFiles) {
            // A file added inside a set needs no watch of its own, because its root's recursive
            // watch reaches it.
            if (unrooted)
                target->watchDirectory(file.getParentFolder(), false);
            if (interaction)
                interaction->checkFile(file);
        }
        if (interaction) {
            if (deleteBackups) {
                // Copied into vectors because deleteBackups takes them by non-const reference. It
                // is given the updated live selection, so what is still covered, such as a
                // subfolder added again below a removed folder, can be told apart.
                std::vector<FilePath> files(removedFiles.begin(), removedFiles.end());
                std::vector<FilePath> dirs(removedDirs.begin(), removedDirs.end());
                interaction->deleteBackups(target, files, dirs, progress);
            }
            // Requested with or without deletion of backups, as the selection itself has changed
            // and must be saved.
            interaction->scheduleSerialise();
        }
    } catch (Exception& e) {
        LOG_WARNING_EX("Caught exception in applyChanges", e);
        throw;
    }
}

} // namespace Velmora
