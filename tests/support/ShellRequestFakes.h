#pragma once
// What the socket service for the file manager's extension needs around it in tests: backup sets
// whose changes touch nothing on disk, and a user interface that records the shell commands it is
// handed.

#include "backup/UserInterface.h"
#include "platform/FilePath.h"
#include "watch/BackupSets.h"

#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Testing {

// The selection's questions to the file system, answered without watching or scanning anything;
// files ending in ".tmp" count as ignored.
class QuietFS : public BackupSets::IFSInteraction {
public:
    void watchDirectory(const FilePath&, bool) override {}
    void deleteBackups(BackupSets*, std::vector<FilePath>&, std::vector<FilePath>&,
                       ActivityAndProgressCallback*) override {}
    void scanDirectory(const FilePath&) override {}
    void checkFile(const FilePath&) override {}
    bool hasIgnoredExtension(const FilePath& file) override { return file.hasExtension(L"tmp"); }
    bool includeHiddenSystemItem(const FilePath&) override { return true; }
    bool hasBackupsOfFile(const FilePath&) override { return false; }
    bool hasBackupsInDirectory(const FilePath&) override { return false; }
    void scheduleSerialise() override {}
};

// The front end's side of the shell commands: each call recorded as its name ("add", "delete",
// "rollback") followed by its paths, separated by spaces.
class RecordingShellInterface : public UserInterface {
public:
    void shellAddBackups(const std::vector<FilePath>& paths) override { record("add", paths); }
    void shellDeleteBackups(const std::vector<FilePath>& paths) override { record("delete", paths); }
    void shellRollbackBackups(const std::vector<FilePath>& paths) override { record("rollback", paths); }

    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

private:
    void record(const std::string& what, const std::vector<FilePath>& paths) {
        std::string line = what;
        for (const FilePath& path : paths)
            line.append(" ").append(path.toUTF8());
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> recorded;
};

} // namespace Velmora::Testing
