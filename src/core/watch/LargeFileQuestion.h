#pragma once
// The user's answer for a large file about to be backed up: the user interface asks whether the
// file is to be backed up and blocks until the user answers. The user interface implements it and
// installs itself at start-up; without one, large files are backed up like any other.

#include "platform/FilePath.h"

#include <cstdint>

namespace Velmora {

// What the user said of a large file; NO_ONE_TO_ASK when no window can show the question now
// (no display, or the program is closing): nothing is decided, and the file waits.
enum class LargeFileAnswer { BACK_IT_UP, LEAVE_IT_OUT, NO_ONE_TO_ASK };

class LargeFileQuestion {
public:
    virtual ~LargeFileQuestion() = default;
    // True: back it up.
    virtual bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) = 0;
    // The answer, or that no one can be asked now. By default the question is always asked.
    virtual LargeFileAnswer answerAboutLargeFile(const FilePath& file, uint64_t size) {
        return askWhatToDoAboutLargeFile(file, size) ? LargeFileAnswer::BACK_IT_UP
                                                     : LargeFileAnswer::LEAVE_IT_OUT;
    }
};

// Null uninstalls it. The object must outlive its use.
void setLargeFileQuestion(LargeFileQuestion* question);
LargeFileQuestion* getLargeFileQuestion();
// True (back it up) while no user interface is installed.
bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size);
// BACK_IT_UP while no user interface is installed.
LargeFileAnswer answerAboutLargeFile(const FilePath& file, uint64_t size);

} // namespace Velmora
