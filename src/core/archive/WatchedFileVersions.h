#pragma once
// A watched file's run as the version decoder sees it: its versions' stored files and identities,
// read from the database.

#include "archive/VersionDecoder.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"

#include <string>

namespace Velmora {

class WatchedFileVersions : public DecodableRun {
public:
    explicit WatchedFileVersions(const WatchedFile& file) : file(file) {}
    // With one version's record and its local data as the caller read them together: that version
    // is answered from them, not read again (a restore's workers decode thousands of files, each
    // read from a database that every other thread of the restore is using too).
    WatchedFileVersions(const WatchedFile& file, const Version& known, const std::string& knownData)
        : file(file), known(&known), knownData(&knownData) {}

    bool findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) override;
    FilePath getPath() const override { return file.getFile(); }
    std::string describeRun() const override { return file.getWatchedFileRun().toString(); }

private:
    const WatchedFile& file;
    const Version* known = nullptr;
    const std::string* knownData = nullptr;
};

} // namespace Velmora
