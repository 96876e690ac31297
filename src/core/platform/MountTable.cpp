#include "platform/MountTable.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "runtime/Exceptions.h"

namespace Velmora {
namespace Platform {

namespace {

std::mutex rootMutex;
std::string systemRoot;

// mountinfo escapes blanks, tabs, newlines and backslashes in paths as three octal digits.
std::string unescapeOctal(const std::string& text) {
    std::string result;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
                result += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        result += text[i];
    }
    return result;
}

} // namespace

std::string getSystemRoot() {
    std::lock_guard<std::mutex> lock(rootMutex);
    return systemRoot;
}

void setSystemRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootMutex);
    systemRoot = root;
}

std::vector<MountEntry> readMountTable() {
    std::ifstream in(getSystemRoot() + "/proc/self/mountinfo");
    std::vector<MountEntry> entries;
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        std::istringstream fields(line);
        std::string id, parent, device, fsRoot, mountPoint;
        if (!(fields >> id >> parent >> device >> fsRoot >> mountPoint))
            continue;
        std::string word;
        while (fields >> word && word != "-") {
        }
        MountEntry entry;
        fields >> entry.fileSystemType >> entry.source;
        size_t colon = device.find(':');
        if (colon != std::string::npos) {
            entry.major = static_cast<unsigned int>(std::strtoul(device.c_str(), nullptr, 10));
            entry.minor = static_cast<unsigned int>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
        }
        try {
            entry.mountPoint = FilePath(unescapeOctal(mountPoint));
        } catch (ExceptionWithLine&) {
            continue; // a mount point that is not UTF-8 cannot be named by a FilePath
        }
        entry.source = unescapeOctal(entry.source);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<FilePath> readMountPoints() {
    std::vector<FilePath> points;
    for (const MountEntry& entry : readMountTable())
        points.push_back(entry.mountPoint);
    return points;
}

} // namespace Platform
} // namespace Velmora
