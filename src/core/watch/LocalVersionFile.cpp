#include "watch/LocalVersionFile.h"

#include "platform/Conversions.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "platform/Utilities.h"
#include "watch/WatchedFile.h"

namespace Velmora {

FilePath getLocalVersionFile(const WatchedFile& file, uint32_t version) {
    std::string data;
    if (!file.readVersionFileData(version, data))
        THROW_EXCEPTION(InvalidArgException("Couldn't get version " + uitos(version) + " of wf " +
                                            file.getWatchedFileRun().toString()));
    if (data.empty())
        THROW_EXCEPTION(Exception("Caught trying to access file with no local cache"));
    return FilePath(data);
}

FilePath resolveStoredFile(const std::string& fileData) {
    if (fileData.empty())
        return FilePath();
    FilePath stored(fileData);
    if (MY_FILES_DIR.empty() || stored.isDescendentOf(MY_FILES_DIR))
        return stored;
    // An archive path is MY_FILES_DIR / sub-folder / name: the same two parts under the current
    // folder are the same file after a move. Only a file that is there is taken, so a path that a
    // version was rebuilt to elsewhere keeps reading where it is.
    const FilePath folder = stored.getParentFolder();
    if (folder.empty() || folder.isRootPath())
        return stored;
    const FilePath here = MY_FILES_DIR / folder.getNamePart() / stored.getNamePart();
    return doesFileExistNoThrow(here) ? here : stored;
}

FilePath resolveChunkFile(const std::string& actualFile) {
    if (actualFile.empty())
        return FilePath();
    FilePath stored(actualFile);
    const FilePath* folders[] = {&OTHER_PEOPLES_FILES_DIR, &QUARANTINE_DIR};
    for (const FilePath* folder : folders)
        if (folder->empty() || stored.isDescendentOf(*folder))
            return stored;
    for (const FilePath* folder : folders) {
        const std::wstring marker = L"/" + static_cast<const std::wstring&>(folder->getNamePart()) + L"/";
        const std::wstring& text = stored;
        const size_t at = text.rfind(marker);
        if (at == std::wstring::npos)
            continue;
        const FilePath here = *folder / FilePath(text.substr(at + marker.size()));
        if (doesFileExistNoThrow(here))
            return here;
    }
    return stored;
}

std::string resolveStoredFileText(const std::string& fileData) {
    if (fileData.empty())
        return fileData;
    return resolveStoredFile(fileData).toUTF8();
}

} // namespace Velmora
