/*
 * Makes a uniquely named folder for one object, writes and reads files in it, and deletes the
 * whole tree in the destructor.
 */
#include "support/TempDir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velmora::Testing {

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so it needs a writable string, which then holds the
    // real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

TempDir::~TempDir() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

std::filesystem::path TempDir::write(const std::string& relative, const std::string& content) const {
    // An absolute path here would replace the root instead of being joined to it.
    std::filesystem::path file = root / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

std::filesystem::path TempDir::replace(const std::string& relative, const std::string& content) const {
    // Written beside the target, so the rename stays within one file system; write has closed the
    // file by then.
    const std::filesystem::path written = write(relative + ".new", content);
    const std::filesystem::path file = root / relative;
    std::filesystem::rename(written, file);
    return file;
}

// A file that cannot be opened reads as the empty text.
std::string TempDir::read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace Velmora::Testing
