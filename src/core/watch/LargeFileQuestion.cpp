/*
 * Holds the installed question in an atomic pointer and passes large files on to it, or has them
 * backed up when there is none.
 */
#include "watch/LargeFileQuestion.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<LargeFileQuestion*> installedQuestion{nullptr};
}

void setLargeFileQuestion(LargeFileQuestion* question) {
    installedQuestion.store(question);
}

LargeFileQuestion* getLargeFileQuestion() {
    return installedQuestion.load();
}

bool askWhatToDoAboutLargeFile(const FilePath& file, uint64_t size) {
    // Loaded once, so the null test and the call use the same pointer even if it is replaced in
    // between.
    LargeFileQuestion* question = installedQuestion.load();
    return !question || question->askWhatToDoAboutLargeFile(file, size);
}

LargeFileAnswer answerAboutLargeFile(const FilePath& file, uint64_t size) {
    LargeFileQuestion* question = installedQuestion.load();
    return question ? question->answerAboutLargeFile(file, size) : LargeFileAnswer::BACK_IT_UP;
}

} // namespace Velmora
