#pragma once
// A version on its way into the archive, for a caller that encodes on another thread than the one
// that reads and writes the database: FileArchiver::prepareNewVersion fills the first part on the
// caller's thread, FileArchiver::encodeNewVersion (files only, any thread) the second, and
// FileArchiver::recordNewVersion writes the row on the caller's thread again. A version that is
// never recorded takes its stored file with it.

#include "archive/VersionDecoder.h"
#include "platform/FilePath.h"
#include "platform/TimeStamp.h"
#include "streams/Bytes.h"
#include "watch/VersionArchiving.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <optional>

namespace Velmora {

class NewVersion : public PreparedVersion {
public:
    NewVersion() = default;
    ~NewVersion() override;
    NewVersion(const NewVersion&) = delete;
    NewVersion& operator=(const NewVersion&) = delete;

    // Prepared.
    WatchedFile watchedFile;
    uint32_t number = 0;
    FilePath file;
    FilePath archivePath;
    // The plain previous version, pinned in the cache until the version is recorded or dropped.
    VersionDecoder::Decoded reference;

    // Encoded.
    bool encoded = false;
    uint64_t size = 0;
    TimeStamp time{0};
    // The file's permission bits as it was read, and its group and folders.
    std::optional<uint16_t> mode;
    KeptAttributes attributes;
    bytes fileCheck;
    bytes checkDelta;
    uint64_t deltaSize = 0;
    // The file this version leaves behind unless it is recorded; empty once it is.
    FilePath unrecordedFile;

    const WatchedFile& getPreparedFile() const override { return watchedFile; }
};

} // namespace Velmora
