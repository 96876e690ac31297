#pragma once
// The border between the window toolkit's strings and the core's: UTF-8 std::string, wide
// std::wstring and FilePath. One implementation shared by every front-end file.

#include "platform/FilePath.h"

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace Velmora::Frontend {

std::wstring ToSTLStringUTF16(const QString& text);
std::string ToSTLStringUTF8(const QString& text);
QString ToNetStringUTF16(const std::wstring& text);
QString ToNetStringUTF8(const std::string& text);
// A path typed or chosen in the UI: a trailing '/' is dropped except from "/" itself.
FilePath ToFilePath(const QString& path);
QString FromFilePath(const FilePath& path);
// Paths that exist as files go to files, every other one (folders, vanished paths) to dirs.
void toLists(const std::vector<FilePath>& paths, QStringList& files, QStringList& dirs);

} // namespace Velmora::Frontend
