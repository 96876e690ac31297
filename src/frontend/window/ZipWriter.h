#pragma once
// Writes a standard zip file (deflate, as every unzip tool reads it) of a few files, each under
// its bare file name: the crash report's archive.

#include <string>
#include <vector>

namespace Velmora::Frontend {

struct ZipEntry {
    std::string path; // the file to read
    std::string nameInZip;
};

// Throws FileException when a file cannot be read or the zip written.
void writeZip(const std::string& zipPath, const std::vector<ZipEntry>& entries);

} // namespace Velmora::Frontend
