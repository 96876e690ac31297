/*
 * Looks up one version of a watched file and returns the path of its data, throwing when the
 * version is not found or its path is empty.
 */
#include "archive/LocalVersionFile.h"

#include "database/Version.h"
#include "runtime/Conversions.h"
#include "runtime/Exceptions.h"
#include "watch/WatchedFile.h"

namespace Velmora {

FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version) {
    Version found;
    if (!file.getVersion(version, found))
        THROW_EXCEPTION(InvalidArgException("Couldn't get version " + uitos(version) + " of wf " +
                                            file.getWatchedFileRun().toString()));
    const FilePath data = found.getFileData();
    // The version was found here, so the caller gets a plain Exception, not the
    // InvalidArgException of an unknown number.
    if (data.empty())
        THROW_EXCEPTION(Exception("Caught trying to access file with no local cache"));
    return data;
}

} // namespace Velmora
