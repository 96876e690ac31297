#pragma once
// Where the local archive keeps a version's stored file (the version's FILEDATA).

#include "platform/FilePath.h"

#include <cstdint>
#include <string>

namespace Velmora {

class WatchedFile;

// InvalidArgException "Couldn't get version " + index + " of wf " + the run when the watched file
// has no such version; Exception "Caught trying to access file with no local cache" when the
// version has no local copy.
FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version);

// The stored file that a FILEDATA text names, in the data folder the program runs in. Rows hold
// absolute paths, so a data folder that was moved, copied to another home or restored under another
// user name still names the old place: a path outside MY_FILES_DIR whose archive sub-folder and
// name exist under MY_FILES_DIR is that file; any other text is taken as it stands. The empty text
// (no local copy) stays empty.
std::string resolveStoredFileText(const std::string& fileData);
FilePath resolveStoredFile(const std::string& fileData);

// The same for a chunk file's path as a chunk table records it (ACTUALFILE: other users' chunks
// and the quarantine): a path outside OTHER_PEOPLES_FILES_DIR and QUARANTINE_DIR that runs through
// a folder of one of their names is the part after that name under the current folder, when the
// file is there; any other text is taken as it stands.
FilePath resolveChunkFile(const std::string& actualFile);

} // namespace Velmora
