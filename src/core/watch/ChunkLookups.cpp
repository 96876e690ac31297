// The look-ups from a chunk's identity to the own user's records: the watched file and version of
// a version identity, and the stored version file behind a chunk.

#include "platform/Exceptions.h"
#include "streams/Streams.h"
#include "supernode/UserKeys.h"
#include "watch/Chunk.h"
#include "watch/LocalVersionFile.h"
#include "watch/Version.h"
#include "watch/WatchedFile.h"
#include "watch/WatchedFiles.h"
#include "watch/WatchedVersionID.h"

namespace Velmora {

bool WatchedVersionID::findWatchedFile(WatchedFile& file) const {
    return WatchedFiles::getWatchedFileForRun(run, file, DBCV_NONE);
}

bool WatchedVersionID::findVersion(Version& found) const {
    WatchedFile file;
    return findWatchedFile(file) && file.getVersion(version, found);
}

void Chunk::getChunks(const WatchedFile& file, const Version& version, std::vector<Chunk>& out) {
    appendChunksOfVersion(file.makeWatchedVersionID(version), version.getFileDataSize(), out);
}

void Chunk::getChunks(const WatchedFile& file, uint32_t index, std::vector<Chunk>& out) {
    Version version;
    if (file.getVersion(index, version))
        getChunks(file, version, out);
}

FilePath Chunk::getStoredVersionFile() const {
    WatchedFile file;
    if (!WatchedFiles::getWatchedFileForRun(id.run, file, DBCV_NONE))
        THROW_EXCEPTION(Exception("Not found"));
    return getLocalVersionFile(file, id.version);
}

std::unique_ptr<InputStream> Chunk::openEncodedStream(const UserKeys& keys) const {
    return openEncodedStream(getStoredVersionFile(), keys);
}

std::unique_ptr<InputStream> Chunk::openEncodedStream() const {
    return openEncodedStream(getUserKeys());
}

} // namespace Velmora
