/*
 * Holds one process-wide callback in an atomic, set and called without a mutex.
 */
#include "runtime/FileChangedCallback.h"

#include <atomic>

namespace Velmora {

namespace {
std::atomic<FileChangedCallBack> fileChangedCallBack{nullptr};
}

void setFileChangedCallBack(FileChangedCallBack callback) {
    fileChangedCallBack.store(callback);
}

FileChangedCallBack getFileChangedCallBack() {
    return fileChangedCallBack.load();
}

void notifyFileChanged(const FilePath& path) {
    // Loaded once, so a concurrent reset to null cannot fall between test and call.
    if (FileChangedCallBack callback = fileChangedCallBack.load())
        callback(path);
}

} // namespace Velmora
