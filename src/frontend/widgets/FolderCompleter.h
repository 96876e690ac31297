#pragma once
// Completion of folder boxes from the file system's folders.

class QCompleter;
class QObject;

namespace Velmora::Frontend {

QCompleter* makeFolderCompleter(QObject* parent);

} // namespace Velmora::Frontend
