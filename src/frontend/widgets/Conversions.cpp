#include "frontend/widgets/Conversions.h"

#include "platform/FileOperations.h"

namespace Velmora::Frontend {

std::wstring ToSTLStringUTF16(const QString& text) {
    return text.toStdWString();
}

std::string ToSTLStringUTF8(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return std::string(utf8.constData(), static_cast<size_t>(utf8.size()));
}

QString ToNetStringUTF16(const std::wstring& text) {
    return QString::fromStdWString(text);
}

QString ToNetStringUTF8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

FilePath ToFilePath(const QString& path) {
    // FilePath's normal form already drops one trailing separator and keeps "/".
    return FilePath(path.toStdWString());
}

QString FromFilePath(const FilePath& path) {
    return QString::fromStdWString(path);
}

void toLists(const std::vector<FilePath>& paths, QStringList& files, QStringList& dirs) {
    for (const FilePath& path : paths) {
        // A plain file goes to the files; folders and paths gone since go to the folders.
        if (Platform::doesFileExist(path))
            files.append(FromFilePath(path));
        else
            dirs.append(FromFilePath(path));
    }
}

} // namespace Velmora::Frontend
