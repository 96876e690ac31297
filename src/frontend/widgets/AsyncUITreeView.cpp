#include "frontend/widgets/AsyncUITreeView.h"

#include "platform/Logging.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLayout>
#include <QProgressBar>
#include <QThread>
#include <QTreeWidget>
#include <chrono>

namespace Velmora::Frontend {

AsyncUITreeView::AsyncUITreeView(QTreeWidget* tree, QProgressBar* bar)
    : QObject(tree), treeView(tree), progressBar(bar) {
    QWidget* parent = tree->parentWidget();
    dummyTreeView = new QTreeWidget(parent);
    dummyTreeView->setGeometry(tree->geometry());
    dummyTreeView->setSizePolicy(tree->sizePolicy());
    dummyTreeView->setHeaderHidden(tree->isHeaderHidden());
    QPalette palette = dummyTreeView->palette();
    palette.setColor(QPalette::Base, QColor(0xD3, 0xD3, 0xD3));
    dummyTreeView->setPalette(palette);
    dummyTreeView->setAutoFillBackground(true);
    dummyObject = dummyTreeView.data();
    dummyTreeView->installEventFilter(this);
    // replaceWidget hands back the layout item of the widget it took out, which the caller must
    // delete; the tree itself stays alive.
    if (parent && parent->layout())
        delete parent->layout()->replaceWidget(tree, dummyTreeView);
    tree->hide();
    // A child added to a parent already on the screen stays hidden until shown; otherwise it
    // appears together with its parent.
    if (parent && parent->isVisible())
        dummyTreeView->show();
    if (progressBar) {
        progressBar->setRange(0, 0); // marquee
        progressBar->show();
        progressBar->raise();
    }
    // This object is a child of the tree, and destroyed is sent before children are deleted, so
    // the flag is set before the destructor below waits for the thread.
    connect(tree, &QObject::destroyed, this, [this] { treeGone = true; });
}

AsyncUITreeView::~AsyncUITreeView() {
    cancel();
    delete dummyTreeView.data();
}

void AsyncUITreeView::addUpdateTreeHandler(std::function<void()> handler) {
    updateTreeHandlers.push_back(std::move(handler));
}

bool AsyncUITreeView::eventFilter(QObject* watched, QEvent* event) {
    // Compared as a plain object: the stand-in also sends events while it is being destroyed.
    if (watched == dummyObject && event->type() == QEvent::Show)
        placeholderShown = true;
    return QObject::eventFilter(watched, event);
}

void AsyncUITreeView::doWork() {
    if (thread.joinable())
        thread.join();
    // Set before the thread starts, so that a cancel() right after doWork already waits for it.
    running = true;
    thread = std::thread([this] { asyncWork(); });
}

void AsyncUITreeView::asyncWork() {
    try {
        while (!placeholderShown.load()) {
            if (cancelled()) {
                running = false;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Handlers run in the order they were added, with no check between them, so a long one has
        // to ask cancelled() itself.
        for (auto& handler : updateTreeHandlers)
            handler();
        if (!cancelled())
            QMetaObject::invokeMethod(
                this, [this] { finish(); }, Qt::QueuedConnection);
    } catch (std::exception& e) {
        LOG_WARNING(std::string("Caught exception while doing AsyncUITreeView::asyncWork ") + e.what());
    }
    running = false;
}

void AsyncUITreeView::finish() {
    // A cancel can come between the queuing and this call. The test also covers a destroyed tree,
    // so treeView is used below without a null check.
    if (cancelled())
        return;
    if (dummyTreeView) {
        QWidget* parent = dummyTreeView->parentWidget();
        if (parent && parent->layout())
            delete parent->layout()->replaceWidget(dummyTreeView, treeView);
    }
    treeView->show();
    if (progressBar)
        progressBar->hide();
    if (dummyTreeView) {
        dummyTreeView->hide();
        dummyTreeView->deleteLater();
    }
}

void AsyncUITreeView::cancel() {
    cancelFlag = true;
    // Joining at once could deadlock with a handler that waits for a call on this thread, so
    // events are handled until the thread reports its end.
    while (running.load()) {
        QThread::msleep(1);
        QCoreApplication::processEvents();
    }
    if (thread.joinable())
        thread.join();
}

bool AsyncUITreeView::cancelled() const {
    return cancelFlag.load() || treeGone.load();
}

} // namespace Velmora::Frontend
