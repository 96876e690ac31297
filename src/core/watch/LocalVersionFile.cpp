#include "watch/LocalVersionFile.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "watch/WatchedFile.h"

namespace Velmora {

FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version) {
    std::string data;
    if (!file.readVersionFileData(version, data))
        THROW_EXCEPTION(InvalidArgException("Couldn't get version " + uitos(version) + " of wf " +
                                            file.getWatchedFileRun().toString()));
    if (data.empty())
        THROW_EXCEPTION(Exception("Caught trying to access file with no local cache"));
    return FilePath(data);
}

} // namespace Velmora
