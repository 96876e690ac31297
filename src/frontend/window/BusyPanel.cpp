/*
 * Runs long work on a worker thread while a modal dialog keeps its own event loop going, and
 * carries the work's reports back to the widgets. A report passes from the status callback through
 * a shared link to a call queued on the UI thread, which updates the panel. The link can outlive
 * the panel, so a late report finds a cleared pointer instead of a deleted widget. Cancelling only
 * sets a flag in the link, and the work stops where its next report throws. ShowBusyDialog points
 * the process-wide callback at the new panel before the event loop starts, because showing the
 * dialog is what starts the work.
 */
#include "frontend/window/BusyPanel.h"

#include "frontend/widgets/DisplayFormatting.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>

namespace Velmora::Frontend {

namespace {

bool onUiThread() {
    return QThread::currentThread() == qApp->thread();
}

// Queued even when the caller is already on the UI thread, so the call runs on a later turn of the
// event loop. Calls posted from one thread run in the order they were posted.
void postToUi(std::function<void()> call) {
    QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
}

} // namespace

BusyPanel::BusyPanel(const QString& text, QPushButton* cancelButton, QWidget* parent)
    : QWidget(parent), caption(new QLabel(this)), bar(new QProgressBar(this)), linkLabel(new QLabel(this)),
      captionBase(text), link(std::make_shared<BusyPanelLink>()) {
    link->panel = this;
    // Plain text, so that a file name holding "<" or "&" is shown as it is and not read as markup.
    caption->setTextFormat(Qt::PlainText);
    caption->setObjectName(QStringLiteral("captionLabel"));
    // A long caption (a file's path) is cut in its middle, so that its start and its end (the rate
    // and the time left) stay in view; it asks for no width of its own.
    caption->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The label has no final width yet; the filter cuts the caption again at each resize.
    caption->installEventFilter(this);
    showCaption(text);
    // An empty range makes the bar a moving busy indicator until a percentage arrives.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    linkLabel->setTextFormat(Qt::RichText);
    linkLabel->setObjectName(QStringLiteral("linkLabel"));
    linkLabel->hide();
    connect(linkLabel, &QLabel::linkActivated, this, [this] {
        if (linkHandler)
            linkHandler();
    });
    auto* top = new QHBoxLayout();
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(caption, 1);
    top->addSpacing(5);
    top->addWidget(linkLabel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(top);
    layout->addWidget(bar);
    if (cancelButton) {
        connect(cancelButton, &QPushButton::clicked, this, [this, cancelButton] {
            cancelButton->setEnabled(false);
            cancel();
        });
    }
}

BusyPanel::~BusyPanel() {
    // Marked first, so that the worker's further reports return quietly while the join waits for
    // the work to end. The join itself is needed because destroying a std::thread that is still
    // joinable terminates the process.
    link->alive.store(false);
    if (worker.joinable())
        worker.join();
}

void BusyPanel::DoWork(Work work) {
    // The check for a second call comes first, so even empty work throws once a run has started.
    // Empty work given first leaves started false, and a later call may still run.
    if (started)
        THROW_EXCEPTION(Exception("Called doWork more than once"));
    if (!work)
        return;
    started = true;
    working = true;
    QPointer<BusyPanel> self(this);
    worker = std::thread([work = std::move(work), self] {
        // Stays an invalid QVariant when an exception is caught below. WorkDone is still sent
        // then, so a waiting dialog closes, but its caller can't tell this from work that returned
        // an invalid value.
        QVariant result;
        try {
            result = work();
        } catch (ExceptionWithLine& e) {
            LOG_WARNING("Caught exception in busy work: " + e.getMessage());
        } catch (std::exception& e) {
            LOG_WARNING(std::string("Caught exception in busy work: ") + e.what());
        }
        // Posted last, so it runs after the reports the work itself queued from this thread. The
        // join then waits only for the thread's final steps. working is cleared before the signal,
        // so a slot that asks isWorking gets false.
        postToUi([self, result] {
            if (!self)
                return;
            if (self->worker.joinable())
                self->worker.join();
            self->working = false;
            emit self->WorkDone(result);
        });
    });
}

void BusyPanel::cancel() {
    link->cancelled.store(true);
}

void BusyPanel::runOnUiThread(std::function<void()> call) {
    if (onUiThread()) {
        call();
        return;
    }
    // The panel may be destroyed before the queued call runs. The pointer is tested on the UI
    // thread, where widgets are destroyed, so the panel can't vanish between the test and the
    // call.
    QPointer<BusyPanel> self(this);
    postToUi([self, call = std::move(call)] {
        if (self)
            call();
    });
}

void BusyPanel::SetModeSafe(bool useBusyBar) {
    runOnUiThread([this, useBusyBar] { bar->setRange(0, useBusyBar ? 0 : 100); });
}

void BusyPanel::SetCaptionSafe(const QString& text) {
    runOnUiThread([this, text] {
        // Kept apart from the label's text, because each progress report builds its caption from
        // this base. Without it, item names and rates would pile up from one report to the next.
        captionBase = text;
        showCaption(text);
    });
}

void BusyPanel::SetProgressSafe(int percent, const QString& itemName, const QString& bandwidth,
                                const QString& timeRemaining) {
    runOnUiThread([this, percent, itemName, bandwidth, timeRemaining] {
        // Leaves busy mode if the bar was in it; a value has no meaning in an empty range.
        bar->setRange(0, 100);
        bar->setValue(std::clamp(percent, 0, 100));
        QString text = captionBase;
        if (!itemName.isEmpty())
            text += QStringLiteral(": ") + itemName;
        // Only the parts given are shown: with rate "X" and time "Y" the caption ends in " (X,
        // Y)", with the rate alone in " (X)", and with neither there are no brackets.
        if (!bandwidth.isEmpty() || !timeRemaining.isEmpty()) {
            text += QStringLiteral(" (") + bandwidth;
            if (!bandwidth.isEmpty() && !timeRemaining.isEmpty())
                text += QStringLiteral(", ");
            text += timeRemaining + QLatin1Char(')');
        }
        showCaption(text);
    });
}

void BusyPanel::SetProgressSafe(const ActivityProgress& progress) {
    // A total of 0 gives 0 instead of a division by zero. The division rounds down, so 3 of 7
    // gives 300 / 7 = 42, and a done count beyond the total stays at 100.
    const int percent = progress.total == 0
                            ? 0
                            : static_cast<int>(std::min<uint64_t>(100, progress.done * 100 / progress.total));
    const QString item = QString::fromStdString(progress.activity);
    const QString rate =
        progress.bytesPerSecond > 0 ? bytesPerSecondString(progress.bytesPerSecond, false) : QString();
    const QString time = progress.remainingMs > 0 ? timeRemainingMsString(progress.remainingMs) : QString();
    SetProgressSafe(percent, item, rate, time);
}

void BusyPanel::SetLinkLabelSafe(const QString& text) {
    runOnUiThread([this, text] {
        if (text.isEmpty()) {
            linkLabel->hide();
            linkLabel->clear();
        } else {
            // The link label is rich text, so the caller's text is escaped before it goes inside
            // the anchor. The target "more" is only a placeholder: a click runs linkHandler and
            // opens no address.
            linkLabel->setText(QStringLiteral("<a href=\"more\">") + text.toHtmlEscaped() +
                               QStringLiteral("</a>"));
            linkLabel->show();
        }
    });
}

void BusyPanel::SetLinkLabelHandlerSafe(std::function<void()> handler) {
    // Stored on the UI thread, where the link's click reads it, so the handler needs no lock.
    runOnUiThread([this, handler = std::move(handler)] { linkHandler = handler; });
}

QString BusyPanel::captionText() const {
    return captionFull;
}

void BusyPanel::showCaption(const QString& text) {
    // The full text is kept because the label holds only the cut one. The tooltip shows it whole.
    captionFull = text;
    caption->setToolTip(text);
    caption->setText(
        caption->fontMetrics().elidedText(text, Qt::ElideMiddle, caption->contentsRect().width()));
}

bool BusyPanel::eventFilter(QObject* watched, QEvent* event) {
    // Cuts from captionFull and not from the label's text; otherwise a label made narrow and then
    // wide again would stay shortened. The event goes on to the label as usual.
    if (watched == caption && event->type() == QEvent::Resize)
        caption->setText(
            caption->fontMetrics().elidedText(captionFull, Qt::ElideMiddle, caption->contentsRect().width()));
    return QWidget::eventFilter(watched, event);
}

QString BusyPanel::linkText() const {
    QString text = linkLabel->text();
    text.remove(QStringLiteral("<a href=\"more\">"));
    text.remove(QStringLiteral("</a>"));
    return text;
}

bool BusyPanel::linkVisible() const {
    // isHidden tells whether the link itself was hidden, so the answer holds even while the
    // panel's window isn't on screen.
    return !linkLabel->isHidden();
}

bool BusyPanel::isMarquee() const {
    return bar->maximum() == 0;
}

int BusyPanel::percentShown() const {
    return bar->value();
}

// ----- BusyPanelStatusCallBack -----

void BusyPanelStatusCallBack::setPanel(BusyPanel* panel) {
    // The swap is atomic because the worker may load the link at the same moment. The link is
    // stored before the flag, so a reader that sees the flag set for a first panel also finds its
    // link. While a panel is being removed the flag may still be true with a null link, which
    // livePanel checks for.
    std::atomic_store(&link, panel ? panel->getLink() : std::shared_ptr<BusyPanelLink>());
    hasPanel.store(panel != nullptr);
}

std::shared_ptr<BusyPanelLink> BusyPanelStatusCallBack::livePanel() {
    if (!hasPanel.load())
        return nullptr;
    std::shared_ptr<BusyPanelLink> current = std::atomic_load(&link);
    // A gone panel is tested before the cancel flag, so reports to it return null and don't throw,
    // even if the user had cancelled.
    if (!current || !current->alive.load())
        return nullptr;
    // Thrown on the thread that made the report. Work that never reports is therefore not
    // interrupted by Cancel.
    if (current->cancelled.load())
        THROW_EXCEPTION(ThreadInterruptedException());
    return current;
}

void BusyPanelStatusCallBack::progress(const ActivityProgress& report) {
    auto current = livePanel();
    if (!current)
        return;
    // The closure shares ownership of the link, so the link lives until the call has run. The
    // panel pointer is read only there, on the UI thread, and is null once the panel is destroyed.
    postToUi([current, report] {
        if (current->panel)
            current->panel->SetProgressSafe(report);
    });
}

void BusyPanelStatusCallBack::progressUnknown() {
    auto current = livePanel();
    if (!current)
        return;
    postToUi([current] {
        if (current->panel)
            current->panel->SetModeSafe(true);
    });
}

void BusyPanelStatusCallBack::activityWithItem(ActivityType type, const std::string& item) {
    auto current = livePanel();
    if (!current)
        return;
    const QString text = captionFor(type, QString::fromStdString(item));
    postToUi([current, text] {
        if (current->panel)
            current->panel->SetCaptionSafe(text);
    });
}

void BusyPanelStatusCallBack::fromActivity(const Activity& record) {
    // The caption goes first, because the progress report that follows appends its item, rate and
    // time to it.
    activityWithItem(record.id.type, record.id.item);
    if (record.progressUnknown)
        progressUnknown();
    else
        progress(record.progress);
}

// Turns an activity into the caption's base text. Some cases name the item in quotes, as in
// Backing up files to "Disk 1", some name it bare, and the others ignore it. A type without a case
// reads "Working...".
QString BusyPanelStatusCallBack::captionFor(ActivityType type, const QString& item) {
    // The central server by the name every other text gives it.
    const QString site = QString::fromStdString(WEB_SITE_NAME);
    const QString quoted = QLatin1Char('"') + item + QLatin1Char('"');
    switch (type) {
    case ActivityType::BACKING_UP_FILES:
        return QStringLiteral("Backing up files");
    case ActivityType::BACKING_UP_FILES_TO:
        return QStringLiteral("Backing up files to ") + quoted;
    case ActivityType::COMPRESSING_FILES:
        return QStringLiteral("Compressing files");
    case ActivityType::PREPARING_FILES_FOR_BACKUP:
        return QStringLiteral("Preparing files for backup");
    case ActivityType::DOWNLOADING_FILES:
        return QStringLiteral("Downloading files");
    case ActivityType::DOWNLOADING_FILE_LIST:
        return QStringLiteral("Downloading file list from ") + item;
    case ActivityType::REBUILDING_FILE_LIST_STEP_1:
        return QStringLiteral("Rebuilding file list (step 1 of 2)");
    case ActivityType::REBUILDING_FILE_LIST_STEP_2:
        return QStringLiteral("Rebuilding file list (step 2 of 2)");
    case ActivityType::CHECKING_FILES_FOR_CHANGES:
        return QStringLiteral("Checking files for changes");
    case ActivityType::REFRESHING_BACKUP_INDEX:
        return QStringLiteral("Refreshing backup index");
    case ActivityType::SYNCHRONISING_WITH:
        return QStringLiteral("Synchronising with ") + quoted;
    case ActivityType::DELETING_FILES:
        return QStringLiteral("Deleting files from system");
    case ActivityType::DELETING_FILES_FROM:
    case ActivityType::DELETING_FILES_FROM_BY_OFFLINE_MESSAGE:
        return QStringLiteral("Deleting files from ") + item;
    case ActivityType::LOADING_DATA:
        return QStringLiteral("Loading data");
    case ActivityType::CHECKING_DATA_CONSISTENCY:
        return QStringLiteral("Checking data consistency");
    case ActivityType::CONNECTING_TO_CENTRAL_SERVER:
        return QStringLiteral("Connecting to ") + site;
    case ActivityType::DISPATCHING_CENTRAL_SERVER_MESSAGES:
        return QStringLiteral("Dispatching messages to ") + site;
    case ActivityType::HANDLING_OFFLINE_MESSAGES:
        return QStringLiteral("Handling offline messages from ") + site;
    case ActivityType::UPDATING_BUDDY_DETAILS:
        return QStringLiteral("Updating buddy details");
    case ActivityType::UPDATING_BACKUP_QUEUE:
        return QStringLiteral("Updating backup queue");
    case ActivityType::WAITING_FOR_WORK_TO_FINISH:
        return QStringLiteral("Waiting for current work to finish");
    case ActivityType::CLEANING_BACKUP_HISTORY:
        return QStringLiteral("Cleaning backup history");
    case ActivityType::WAITING_FOR_LOCATION:
        // The locations awaited, when the core names them (a disk is no buddy).
        if (!item.isEmpty())
            return QStringLiteral("Waiting for ") + item + QStringLiteral(" to be online and ready...");
        return QStringLiteral("Waiting for buddy to be online and ready...");
    case ActivityType::RESTORING_FILES:
        return QStringLiteral("Restoring files to local system");
    case ActivityType::RESTORING_FILES_TO_FOLDER:
        return item.isEmpty() ? QStringLiteral("Restoring files to user folder")
                              : QStringLiteral("Restoring files to user folder: ") + item;
    case ActivityType::PREPARING_FOR_RESTORATION:
        return QStringLiteral("Preparing for restoration of files");
    case ActivityType::BUILDING_BACKUP_LIST:
        return QStringLiteral("Building list of files to backup to ") + quoted;
    case ActivityType::BUILDING_SYNC_LIST:
        return QStringLiteral("Building list of files to synchronise with ") + quoted;
    // The four export cases don't stand in the order of their steps; the step numbers are part of
    // the texts.
    case ActivityType::PREPARING_FOR_EXPORT:
        return QStringLiteral("Step 2 of 4: Preparing for export");
    case ActivityType::CHECKING_FILES_FOR_EXPORT:
        return QStringLiteral("Step 1 of 4: Checking files for changes");
    case ActivityType::PREPARING_FILES_FOR_EXPORT:
        return QStringLiteral("Step 3 of 4: Preparing files for export");
    case ActivityType::EXPORTING_BACKUPS:
        return QStringLiteral("Step 4 of 4: Exporting backups");
    default:
        return QStringLiteral("Working...");
    }
}

// Only the order of these numbers matters, as they are used to compare activities. A type without
// a case ranks last.
int BusyPanelStatusCallBack::getPriority(ActivityType type) {
    switch (type) {
    case ActivityType::BACKING_UP_FILES:
        return 0;
    case ActivityType::DOWNLOADING_FILES:
        return 1;
    case ActivityType::COMPRESSING_FILES:
    case ActivityType::PREPARING_FILES_FOR_BACKUP:
    case ActivityType::DOWNLOADING_FILE_LIST:
    case ActivityType::REBUILDING_FILE_LIST_STEP_1:
    case ActivityType::REBUILDING_FILE_LIST_STEP_2:
    case ActivityType::CHECKING_FILES_FOR_CHANGES:
        return 2;
    default:
        return 10;
    }
}

void BusyPanelStatusCallBack::sortByImportance(std::vector<Activity>& activities) {
    // std::sort doesn't keep the order of equals, so activities of the same priority may change
    // places.
    std::sort(activities.begin(), activities.end(), [](const Activity& a, const Activity& b) {
        return getPriority(a.id.type) < getPriority(b.id.type);
    });
}

Activity BusyPanelStatusCallBack::withMetersRate(Activity activity, uint64_t uploadBytesPerSecond,
                                                 uint64_t downloadBytesPerSecond) {
    // Without known progress the panel shows a busy bar and no rate, so there is nothing to
    // replace. A rate of 0 set below makes SetProgressSafe leave the rate out of the caption.
    if (activity.progressUnknown)
        return activity;
    if (activity.id.type == ActivityType::BACKING_UP_FILES)
        activity.progress.bytesPerSecond = static_cast<int64_t>(uploadBytesPerSecond);
    else if (activity.id.type == ActivityType::DOWNLOADING_FILES)
        activity.progress.bytesPerSecond = static_cast<int64_t>(downloadBytesPerSecond);
    return activity;
}

BusyPanelStatusCallBack& busyDialogStatusCallBack() {
    // Created on first use and never deleted, so a thread that still reports while the program
    // exits finds a valid object.
    static BusyPanelStatusCallBack* callback = new BusyPanelStatusCallBack();
    return *callback;
}

// ----- BusyDialog -----

std::atomic<int> BusyDialog::isRunning{0};

namespace {

std::function<void()>& stopRefreshHook() {
    static std::function<void()> hook;
    return hook;
}
std::function<void()>& resumeRefreshHook() {
    static std::function<void()> hook;
    return hook;
}
// A QPointer clears itself when the dialog is destroyed, so current() can't return a deleted one.
QPointer<BusyDialog>& currentDialog() {
    static QPointer<BusyDialog> dialog;
    return dialog;
}

} // namespace

void BusyDialog::setRefreshHooks(std::function<void()> stop, std::function<void()> resume) {
    stopRefreshHook() = std::move(stop);
    resumeRefreshHook() = std::move(resume);
}

BusyDialog* BusyDialog::current() {
    return currentDialog().data();
}

BusyDialog::BusyDialog(BusyPanel::Work workToRun, QWidget* window, const QString& caption,
                       bool showCancelButton)
    : QDialog(window, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      work(std::move(workToRun)) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(QStringLiteral("Corvane"));
    setModal(true);
    // Created even when it isn't wanted, so cancelButton() is never null; it is then hidden and
    // not connected to the panel.
    cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setVisible(showCancelButton);
    busyPanel = new BusyPanel(caption.isEmpty() ? QStringLiteral("Working...") : caption,
                              showCancelButton ? cancel : nullptr, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->addWidget(busyPanel);
    if (showCancelButton) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        row->addWidget(cancel);
        layout->addLayout(row);
    }
    // The dialog takes the size its layout asks for. The caption asks for no width, so the panel's
    // minimum of 380 keeps the dialog from shrinking around it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    busyPanel->setMinimumWidth(380);
    connect(busyPanel, &BusyPanel::WorkDone, this, [this](const QVariant& value) {
        // The result and mayClose are set before accept, which ends exec and lets ShowBusyDialog
        // read the result.
        result = value;
        mayClose = true;
        accept();
    });
}

void BusyDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog can be shown more than once, but the work is moved out below and can be started
    // only once.
    if (workStarted)
        return;
    workStarted = true;
    if (!windowHandle())
        THROW_EXCEPTION(Exception("Handle not created"));
    busyPanel->DoWork(std::move(work));
    // Empty work starts nothing, so no WorkDone will come to close the dialog. The accept is
    // queued because exec shows the dialog before it enters its event loop, and an accept made
    // here would come too early to end that loop.
    if (!busyPanel->isWorking()) {
        mayClose = true;
        QMetaObject::invokeMethod(this, &QDialog::accept, Qt::QueuedConnection);
    }
}

void BusyDialog::closeEvent(QCloseEvent* event) {
    // Needed beside reject: this one answers close events, while Escape calls reject without any
    // close event.
    if (!mayClose)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void BusyDialog::reject() {
    // Escape and the window manager's close come here: refused while the work runs.
    if (mayClose)
        QDialog::reject();
}

QVariant BusyDialog::ShowBusyDialog(BusyPanel::Work work, QWidget* window, const QString& initialCaption,
                                    bool showCancelButton) {
    // Must be called on the UI thread, since it creates widgets and blocks in exec. Either hook
    // may be empty.
    if (stopRefreshHook())
        stopRefreshHook()();
    isRunning.fetch_add(1);
    QVariant result;
    {
        // The block ends the dialog's life, and with it the worker's, before the count drops and
        // refreshes resume. A hidden window isn't used as parent; the dialog is then centred on
        // the screen.
        BusyDialog dialog(std::move(work), window && window->isVisible() ? window : nullptr, initialCaption,
                          showCancelButton);
        // Must come before exec, which starts the work: an earlier report would miss this panel.
        // Afterwards the callback keeps the link, whose alive flag is then false, so late reports
        // do nothing.
        busyDialogStatusCallBack().setPanel(dialog.busyPanel);
        currentDialog() = &dialog;
        if (!dialog.parentWidget()) {
            // The size must be settled before the centre is worked out. A dialog 396 wide on an
            // area from 0 to 1919 goes to x = 959 - 197 = 762.
            dialog.adjustSize();
            if (QScreen* screen = QGuiApplication::primaryScreen())
                dialog.move(screen->availableGeometry().center() - dialog.rect().center());
        }
        dialog.exec();
        result = dialog.result;
        currentDialog() = nullptr;
    }
    // Lowered before the resume hook runs, so that the hook no longer counts this dialog as
    // running.
    isRunning.fetch_sub(1);
    if (resumeRefreshHook())
        resumeRefreshHook()();
    return result;
}

} // namespace Velmora::Frontend
