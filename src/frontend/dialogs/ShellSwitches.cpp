/*
 * Reads and edits a small key file as a list of text lines, so that comments, other groups and
 * unknown keys survive a change. Nothing is cached: isPresent and setPresent each read the file
 * anew. Both track whether the current line lies inside the [Corvane] group, and a key elsewhere
 * is ignored.
 */
#include "frontend/dialogs/ShellSwitches.h"

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

namespace Velmora::Frontend::ShellSwitches {

namespace {

const QString GROUP = QStringLiteral("[Corvane]");

// A closing newline makes split yield an empty last entry: "a\nb\n" gives "a", "b" and "".
// Dropping it stops the file growing by a blank line at each rewrite.
QStringList readLines() {
    QFile file(switchFilePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

bool isGroupHeader(const QString& line) {
    const QString trimmed = line.trimmed();
    return trimmed.startsWith(QLatin1Char('[')) && trimmed.endsWith(QLatin1Char(']'));
}

// The key of a "key=value" line, or an empty text for comments, blanks and headers.
QString keyOf(const QString& line) {
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')) || isGroupHeader(trimmed))
        return {};
    const qsizetype equals = trimmed.indexOf(QLatin1Char('='));
    // A line without "=" counts as a key as a whole, and spaces around the key are ignored: "A =
    // 1" gives "A".
    return (equals < 0 ? trimmed : trimmed.left(equals)).trimmed();
}

} // namespace

QString switchFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/Corvane/shell.conf");
}

bool isPresent(const QString& key) {
    bool inGroup = false;
    for (const QString& line : readLines()) {
        if (isGroupHeader(line))
            inGroup = line.trimmed() == GROUP;
        else if (inGroup && keyOf(line) == key)
            return true;
    }
    return false;
}

bool setPresent(const QString& key, bool present) {
    QStringList written;
    bool inGroup = false;
    // Removal starts as if the key were already written, so the same loop drops the old lines and
    // adds none.
    bool keyWritten = !present;
    for (const QString& line : readLines()) {
        if (isGroupHeader(line)) {
            // The group ends at the next header, so the key goes in just before it. Appended at
            // the end of the file, it would land in another group.
            if (inGroup && !keyWritten) {
                written.append(key + QStringLiteral("=dummy"));
                keyWritten = true;
            }
            inGroup = line.trimmed() == GROUP;
        } else if (inGroup && keyOf(line) == key) {
            continue;
        }
        written.append(line);
    }
    // Reached when the file ended inside the group, or when the group was not found and its header
    // must be added first.
    if (!keyWritten) {
        if (!inGroup)
            written.append(GROUP);
        written.append(key + QStringLiteral("=dummy"));
    }
    const QString path = switchFilePath();
    // The folder is the one that holds the secret key too: private to the user.
    try {
        // The folder must exist before the save, because QSaveFile puts its temporary file beside
        // the target.
        Platform::createPrivateDirectory(FilePath(QFileInfo(path).absolutePath().toStdString()));
    } catch (const Exception&) {
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    // The write's result needs no test of its own: QSaveFile remembers a write error, and commit()
    // then returns false and leaves the old file in place.
    file.write((written.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    return file.commit();
}

} // namespace Velmora::Frontend::ShellSwitches
