#pragma once
// Paths of temporary files and of uniquely named files spread over subfolders, and reading a
// whole file into memory. The temporary folder (TEMP_DIR) is emptied at start-up and shutdown,
// so a file left behind by a failure does not outlive the run.

#include "platform/FilePath.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

// A fresh path in the temporary folder: TEMP_DIR / the decimal value of a process-wide counter
// that starts at 0 in every run. Creates no file. Safe from any thread.
FilePath getTempFilePath();

// A fresh path as getTempFilePath's, in one of SPREAD_TEMP_FOLDERS subfolders of the temporary
// folder taken in turn, the subfolder created when missing (a FileException when it cannot be).
// For files that several threads create at once: creating a file holds its folder, so in one
// folder they would each wait for the others. Emptied with the temporary folder.
constexpr uint32_t SPREAD_TEMP_FOLDERS = 16;
FilePath getSpreadTempFilePath();
// getSpreadTempFilePath's path, or getTempFilePath's where the subfolder cannot be made: a file
// made there then fails as any file that cannot be made in the temporary folder.
FilePath getSpreadTempFilePathOrPlain();

// Two upper-case hexadecimal digits of a random number from 0 to 255.
FilePath getRandomHexByte();
// A file name unique for this user: the user record's next unique string.
FilePath getUniqueFileName();
// root / two random hexadecimal digits / a unique file name. The middle folder is created when it
// is missing (a FileException when it cannot be); the file is not. Files thus spread at random
// over up to 256 subfolders, 00 to FF. The first serves the disk locations' chunk stores, the
// second the local version archive; they behave alike.
FilePath getUniqueChunkFilePath(const FilePath& root);
FilePath getUniqueArchiveFilePath(const FilePath& root);
// count paths of the local version archive's kind for files that are written and flushed
// together: all in the same random subfolder (created once), each with its own unique name. A
// batch's files then cost one folder to create and one to flush, where a subfolder each would cost
// one of each per file; from batch to batch the files still spread over the 256 subfolders.
std::vector<FilePath> getUniqueArchiveFilePaths(const FilePath& root, size_t count);

// The file's contents as text, up to its first zero byte (the function serves text files). The
// file is read with writers denied; "Can't open file " or "Can't read from file " + the path.
std::string readFileIntoString(FilePath path);
// The whole file in a new array of exactly `size` bytes (not NUL-terminated), which the caller
// frees with delete[]. The same failures.
char* readFileIntoBuffer(FilePath path, uint64_t& size);

} // namespace Velmora
