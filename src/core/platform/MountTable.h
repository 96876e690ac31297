#pragma once
// The mount table (/proc/self/mountinfo) and the other kernel files the platform layer reads are
// found under a replaceable root, so that tests can point the layer at a fixture tree.

#include <string>
#include <vector>

#include "platform/FilePath.h"

namespace Velmora {
namespace Platform {

struct MountEntry {
    unsigned int major = 0;
    unsigned int minor = 0;
    FilePath mountPoint;
    std::string fileSystemType;
    std::string source;
};

// "" (the real system) unless a test set another root folder.
std::string getSystemRoot();
void setSystemRoot(const std::string& root);

// The entries of the mount table in file order; empty when it cannot be read.
std::vector<MountEntry> readMountTable();
std::vector<FilePath> readMountPoints();

} // namespace Platform
} // namespace Velmora
