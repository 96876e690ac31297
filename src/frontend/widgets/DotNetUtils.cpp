/*
 * Gives windows a common look, copies files, fits columns, shows progress and hands web pages to
 * another program. The helpers work on the objects passed in and keep nothing about them; the one
 * shared state is the opener's name, guarded by a mutex. The file copy holds its descriptors in a
 * small owning class, so an exception on the way out still closes them.
 */
#include "frontend/widgets/DotNetUtils.h"

#include "frontend/views/CVIcons.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QMutex>
#include <QProcess>
#include <QProgressBar>
#include <QToolBar>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Velmora::Frontend::DotNetUtils {

void setupControl(QWidget& control) {
    control.setFont(QApplication::font("QMessageBox"));
}

void setupForm(QWidget& form) {
    form.setWindowIcon(CVIcons::cvIconPlain());
    setupControl(form);
}

// The font is copied, changed and set back, so its family, size and other attributes stay as they
// were.
void fontMakeBold(QWidget& control) {
    QFont font = control.font();
    font.setBold(true);
    control.setFont(font);
}

void fontMakeBold(QAction& item) {
    QFont font = item.font();
    font.setBold(true);
    item.setFont(font);
}

void fontMakeItalic(QWidget& control) {
    QFont font = control.font();
    font.setItalic(true);
    control.setFont(font);
}

void fontChangeSize(QWidget& control, double newSize) {
    QFont font = control.font();
    font.setPointSizeF(newSize);
    control.setFont(font);
}

ScaleRatio getScaleRatio(const QWidget& container) {
    return ScaleRatio{container.logicalDpiX() / 96.0, container.logicalDpiY() / 96.0};
}

// Scales from the tool bar's present icon size: at 120 dots per inch the ratio is 1.25 and 16
// pixels become 20. A second call would scale the result again, so call it once per tool bar.
void fixToolStripScaling(const QWidget& owner, QToolBar& toolStrip) {
    const ScaleRatio ratio = getScaleRatio(owner);
    const QSize size = toolStrip.iconSize();
    toolStrip.setIconSize(
        QSize(static_cast<int>(size.width() * ratio.x), static_cast<int>(size.height() * ratio.y)));
}

void SetDoubleBuffered(QWidget&) {}

namespace {

// Owns one file descriptor and closes it on destruction; a negative value means there is nothing
// to close. Copying is deleted because two owners would close the same number twice.
class Descriptor {
public:
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    // Hands the descriptor to the caller, who must close it; the destructor then does nothing.
    int release() {
        const int value = fd;
        fd = -1;
        return value;
    }

private:
    int fd;
};

} // namespace

void FileCopyShared(const FilePath& from, const FilePath& to, bool overwrite, uint64_t offset) {
    Descriptor source(::open(from.toUTF8().c_str(), O_RDONLY | O_CLOEXEC));
    if (source.get() < 0)
        THROW_EXCEPTION(FileException("Can't open " + from.toUTF8(), errno));
    // Seeking beyond the end of a regular file succeeds; the first read then returns 0 and the
    // target stays empty.
    if (offset != 0 && ::lseek(source.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        THROW_EXCEPTION(FileException("Can't seek in " + from.toUTF8(), errno));
    // Without overwrite, O_EXCL makes an existing target an error instead of emptying it. The
    // source is opened first, so a missing source leaves the target untouched.
    const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
    // The mode 0600 applies to a newly created file; an existing one keeps its permissions.
    Descriptor target(::open(to.toUTF8().c_str(), flags, 0600));
    if (target.get() < 0)
        THROW_EXCEPTION(FileException("Can't create " + to.toUTF8(), errno));
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(source.get(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            THROW_EXCEPTION(FileException("Can't read " + from.toUTF8(), errno));
        if (got == 0)
            break;
        ssize_t written = 0;
        // A write may take less than it was given: after 1000 of 4096 bytes the next one starts at
        // block + 1000 with 3096 left.
        while (written < got) {
            const ssize_t put = ::write(target.get(), block + written, static_cast<size_t>(got - written));
            if (put < 0 && errno == EINTR)
                continue;
            if (put < 0)
                THROW_EXCEPTION(FileException("Can't write " + to.toUTF8(), errno));
            written += put;
        }
    }
    // Closing can report a write error that came late, so it is checked here. The descriptor is
    // released first, or the destructor would close the same number again.
    if (::close(target.release()) != 0)
        THROW_EXCEPTION(FileException("Can't write " + to.toUTF8(), errno));
}

void fitColumnsToContents(QTreeView& view) {
    // A stretched last column would keep to the view's width and cut what is wider.
    view.header()->setStretchLastSection(false);
    for (int column = 0; column < view.header()->count(); ++column)
        if (!view.isColumnHidden(column))
            view.resizeColumnToContents(column);
}

int setProgressPercent(int64_t amount, int64_t total, QProgressBar* progressBar, bool exaggerateNearFull) {
    int percent = 0;
    // Multiplying before dividing keeps the fraction: 1 of 3 gives 33. The clamp also lifts
    // negative results to 0.
    if (total != 0)
        percent = static_cast<int>(std::clamp<int64_t>(amount * 100 / total, 0, 100));
    if (progressBar) {
        const int shown = exaggerateNearFull && percent >= 86 && percent <= 99 ? 85 : percent;
        progressBar->setRange(0, 100);
        progressBar->setValue(shown);
    }
    return percent;
}

std::optional<QString> ChooseFolder(const QString& message, QWidget* form, bool showNewFolderButton) {
    QFileDialog dialog(form, message, QDir::homePath());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setOption(QFileDialog::ReadOnly, !showNewFolderButton);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().front();
}

namespace {

QMutex openerLock;
// The reference leads to the shared string itself, so use it only while openerLock is held.
QString& opener() {
    static QString program = QStringLiteral("xdg-open");
    return program;
}

} // namespace

void setWebPageOpener(const QString& program) {
    QMutexLocker lock(&openerLock);
    opener() = program;
}

void OpenHelpWebPage(const QString& url) {
    QString program;
    {
        // The name is copied under the lock, so the lock is not held while the process starts.
        QMutexLocker lock(&openerLock);
        program = opener();
    }
    // The URL is one argument of the opener: no shell sees it, so no text in it is a command.
    QString why;
    // Success means that the opener started; whether it then showed the page is not known here.
    if (!QProcess::startDetached(program, QStringList{url}, QString(), nullptr))
        why = QStringLiteral("could not start ") + program;
    if (!why.isEmpty())
        LOG_WARNING("Not able to show webpage " + url.toStdString() + ": " + why.toStdString());
}

} // namespace Velmora::Frontend::DotNetUtils
