/*
 * Builds a popup completer over a file system model limited to folders; both objects are created
 * as children of the given parent.
 */
#include "frontend/widgets/FolderCompleter.h"

#include <QCompleter>
#include <QFileSystemModel>

namespace Velmora::Frontend {

QCompleter* makeFolderCompleter(QObject* parent) {
    auto* model = new QFileSystemModel(parent);
    model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot);
    model->setRootPath(QString());
    auto* completer = new QCompleter(model, parent);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    return completer;
}

} // namespace Velmora::Frontend
