#include "archive/ArchiveFiles.h"

#include "platform/Utilities.h"
#include "runtime/Exceptions.h"
#include "runtime/Logging.h"
#include "runtime/Settings.h"
#include "runtime/TempFiles.h"
#include "streams/FileStreams.h"

namespace Velmora {
namespace ArchiveFiles {

FilePath getArchiveFilePath(const FilePath&, uint32_t) {
    try {
        return getUniqueArchiveFilePath(MY_FILES_DIR);
    } catch (FileException& e) {
        LOG_ERROR("Couldn't create an archive file path dir - re-wrapping in Exception");
        THROW_EXCEPTION(Exception("Couldn't create an archive file path" + e.getMessage(), 0));
    }
}

void copyFile(const FilePath& from, const FilePath& to) {
    FileInputStream input(from);
    // Only a copy that this call started is deleted: a destination that could not be opened is
    // not ours to remove.
    FileOutputStream output(to, false, true);
    try {
        copyStream(input, output);
        output.close();
    } catch (...) {
        try {
            output.close();
        } catch (...) {
        }
        tryDeleteFile(to);
        throw;
    }
    input.close();
}

} // namespace ArchiveFiles
} // namespace Velmora
