#pragma once
// A watched file's run as the version decoder sees it: its versions' stored files and identities,
// read from the database.

#include "archive/VersionDecoder.h"
#include "watch/WatchedFile.h"

namespace Velmora {

class WatchedFileVersions : public DecodableRun {
public:
    explicit WatchedFileVersions(const WatchedFile& file) : file(file) {}

    bool findVersion(uint32_t n, FilePath& storedFile, WatchedVersionID& id) override;
    FilePath getPath() const override { return file.getFile(); }
    std::string describeRun() const override { return file.getWatchedFileRun().toString(); }

private:
    const WatchedFile& file;
};

} // namespace Velmora
