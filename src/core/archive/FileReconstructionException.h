#pragma once
// The failure to rebuild one version from the chunks that came back from a backup location: a
// chunk that does not verify, another version's chunk, or a joined file whose check value is
// wrong. It carries the version, so that the restore can tell the user which file failed. Copyable:
// a release pass collects the failures of many versions in a list.

#include "platform/Exceptions.h"
#include "watch/Version.h"

#include <string>
#include <utility>

namespace Velmora {

class FileReconstructionException : public Exception {
public:
    FileReconstructionException(const std::string& message, Version version)
        : Exception(message), version(std::move(version)) {}

    const Version& getVersion() const { return version; }

private:
    Version version;
};

} // namespace Velmora
