#pragma once
// The user's answer for a large file about to be backed up: the user interface asks whether the
// file is to be backed up and blocks until the user answers. The user interface implements it and
// installs itself at start-up; without one, large files are backed up like any other.

#include "platform/FilePath.h"

#include <cstdint>

namespace Velmora {

class LargeFileQuestion {
public:
    virtual ~LargeFileQuestion() = default;
    // True: back it up.
    virtual bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) = 0;
};

// Null uninstalls it. The object must outlive its use.
void setLargeFileQuestion(LargeFileQuestion* question);
LargeFileQuestion* getLargeFileQuestion();
// True (back it up) while no user interface is installed.
bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size);

} // namespace Velmora
