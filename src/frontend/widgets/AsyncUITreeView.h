#pragma once
// Fills a tree on a background thread while a grey stand-in and a running progress bar take its
// place, so that the dialog answers the user while the items are gathered. The handlers of the
// update run on that thread and must hand every change of the tree to the interface thread.

#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QTreeWidget>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace Velmora::Frontend {

class AsyncUITreeView : public QObject {
    Q_OBJECT
public:
    AsyncUITreeView(QTreeWidget* treeView, QProgressBar* progressBar);
    ~AsyncUITreeView() override;
    AsyncUITreeView(const AsyncUITreeView&) = delete;
    AsyncUITreeView& operator=(const AsyncUITreeView&) = delete;

    // A handler of the update; add them before doWork.
    void addUpdateTreeHandler(std::function<void()> handler);
    // Starts filling.
    void doWork();
    // Stops the filling and waits for its thread, handling the interface's events meanwhile so
    // that the thread's pending calls onto the interface thread can finish.
    void cancel();
    // True once cancelled, or when the tree has gone.
    bool cancelled() const;
    bool isRunning() const { return running.load(); }

    QTreeWidget* placeholder() const { return dummyTreeView.data(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void asyncWork();
    void finish();

    QPointer<QTreeWidget> treeView;
    QPointer<QProgressBar> progressBar;
    QPointer<QTreeWidget> dummyTreeView;
    const QObject* dummyObject = nullptr;
    std::vector<std::function<void()>> updateTreeHandlers;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<bool> cancelFlag{false};
    std::atomic<bool> treeGone{false};
    // Set on the interface thread when the stand-in is on the screen (its window exists).
    std::atomic<bool> placeholderShown{false};
};

} // namespace Velmora::Frontend
