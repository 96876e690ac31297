#pragma once
// The busy display: a caption, a progress bar, an optional link ("2 more...") and, when the owner
// gives one, a Cancel button. Long core work runs on a worker thread while a modal busy dialog
// holding a panel keeps the windows alive; the core reports through BusyPanelStatusCallBack, and
// after Cancel its next report throws ThreadInterruptedException into the worker, which unwinds
// the operation. The main window's activity strip shows the core's most important activity
// through the same panel.

#include "backup/UserInterface.h"
#include "supernode/ActivityAndProgressCallback.h"

#include <QDialog>
#include <QPointer>
#include <QVariant>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace Velmora::Frontend {

class BusyPanel;

// What a callback on another thread may read of its panel: whether it still exists and whether
// the user cancelled. The panel itself is touched only on the UI thread, through the QPointer.
struct BusyPanelLink {
    std::atomic<bool> alive{true};
    std::atomic<bool> cancelled{false};
    QPointer<BusyPanel> panel;
};

class BusyPanel : public QWidget {
    Q_OBJECT
public:
    using Work = std::function<QVariant()>;

    // cancelButton may be null; when given, its click disables it and marks the panel cancelled.
    BusyPanel(const QString& caption, QPushButton* cancelButton, QWidget* parent = nullptr);
    ~BusyPanel() override;

    // Runs the work on a worker thread; WorkDone follows on the UI thread with its result. A
    // second call throws "Called doWork more than once"; no work does nothing.
    void DoWork(Work work);
    bool isWorking() const { return working; }

    void cancel();
    bool cancelled() const { return link->cancelled.load(); }

    // Every *Safe operation may be called from any thread: off the UI thread it is posted there
    // and returns at once.
    void SetModeSafe(bool useBusyBar);
    void SetCaptionSafe(const QString& text);
    void SetProgressSafe(int percent, const QString& itemName, const QString& bandwidth,
                         const QString& timeRemaining);
    void SetProgressSafe(const ActivityProgress& progress);
    void SetLinkLabelSafe(const QString& text);
    void SetLinkLabelHandlerSafe(std::function<void()> handler);

    // For tests and the activity window.
    QString captionText() const;
    QString linkText() const;
    bool linkVisible() const;
    bool isMarquee() const;
    int percentShown() const;

    std::shared_ptr<BusyPanelLink> getLink() const { return link; }

signals:
    void WorkDone(QVariant result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void runOnUiThread(std::function<void()> call);
    // The caption as given; the label shows it cut in the middle when it is wider than the label.
    void showCaption(const QString& text);

    QLabel* caption;
    QString captionFull;
    QProgressBar* bar;
    QLabel* linkLabel;
    QString captionBase;
    std::function<void()> linkHandler;
    std::shared_ptr<BusyPanelLink> link;
    std::thread worker;
    bool started = false;
    bool working = false;
};

// The core's progress sink over a panel, which may be missing or gone (late reports then do
// nothing). After the user cancelled, every report throws ThreadInterruptedException.
class BusyPanelStatusCallBack : public ActivityAndProgressCallback {
public:
    BusyPanelStatusCallBack() = default;
    explicit BusyPanelStatusCallBack(BusyPanel* panel) { setPanel(panel); }

    void setPanel(BusyPanel* panel);

    void progress(const ActivityProgress& progress) override;
    void progressUnknown() override;
    void activity(ActivityType type) override { activityWithItem(type, std::string()); }
    void activityWithItem(ActivityType type, const std::string& item) override;

    // Replays one current-activity record onto the panel.
    void fromActivity(const Activity& activity);

    static QString captionFor(ActivityType type, const QString& item);
    // Smaller is more important: backing up 0, downloading 1, preparing and checking 2, others 10.
    static int getPriority(ActivityType type);
    static void sortByImportance(std::vector<Activity>& activities);
    // The program's whole backing up and downloading count their bytes on the same meters as the
    // status bar's "Uploads" and "Downloads"; their last report holds the rate of its moment, which
    // stays on the list while no bytes flow. These two take the meters' rate of now, so that the
    // caption and the status bar show one figure; other activities are returned as they are.
    static Activity withMetersRate(Activity activity, uint64_t uploadBytesPerSecond,
                                   uint64_t downloadBytesPerSecond);

private:
    // The panel's link, or null when the panel is missing or gone; throws when cancelled.
    std::shared_ptr<BusyPanelLink> livePanel();

    std::shared_ptr<BusyPanelLink> link;
    std::atomic<bool> hasPanel{false};
};

// The process-wide callback the core gets for work inside a busy dialog; each dialog points it at
// its own panel.
BusyPanelStatusCallBack& busyDialogStatusCallBack();

class BusyDialog : public QDialog {
    Q_OBJECT
public:
    // Runs the work under a modal busy dialog over window (or centred on the screen) and returns
    // its result. An empty caption reads "Working...".
    static QVariant ShowBusyDialog(BusyPanel::Work work, QWidget* window, const QString& initialCaption,
                                   bool showCancelButton = false);
    static bool isBusyDialogRunning() { return isRunning.load() > 0; }

    // Hooks the main window sets to suspend its database-heavy refreshes while a dialog runs.
    static void setRefreshHooks(std::function<void()> stop, std::function<void()> resume);

    BusyPanel* panel() const { return busyPanel; }
    QPushButton* cancelButton() const { return cancel; }

    // The dialog currently shown, for tests; null when none.
    static BusyDialog* current();

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;
    void showEvent(QShowEvent* event) override;

private:
    BusyDialog(BusyPanel::Work work, QWidget* window, const QString& caption, bool showCancelButton);

    static std::atomic<int> isRunning;
    BusyPanel::Work work;
    BusyPanel* busyPanel;
    QPushButton* cancel;
    QVariant result;
    bool mayClose = false;
    bool workStarted = false;
};

} // namespace Velmora::Frontend
