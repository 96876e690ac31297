#pragma once
// The failure of writing one local version out to a file: which watched file and version, a
// problem code and a text. The restore collects these; the front end reports the first one's code.

#include "platform/Exceptions.h"
#include "watch/WatchedFile.h"

#include <cstdint>
#include <string>

namespace Velmora {

struct RecoveredFilesProblem {
    static constexpr uint32_t FILE_SYSTEM = 0; // the failure was a FileException
    static constexpr uint32_t NOT_HELD = 2;    // no location holds the data
    static constexpr uint32_t OTHER = 3;

    WatchedFile file;
    uint32_t version = 0;
    uint32_t problem = OTHER;
    std::string text;
};

// Its own message stays empty: the text is the problem's.
class RecoveredFileException : public Exception {
public:
    explicit RecoveredFileException(RecoveredFilesProblem problem)
        : Exception(""), problem(std::move(problem)) {}
    const RecoveredFilesProblem& getProblem() const { return problem; }

private:
    RecoveredFilesProblem problem;
};

} // namespace Velmora
