/*
 * Shows the running activities in a dialog that polls for them while it is open. A refresh takes a
 * new list from the UserInterface, grows or shrinks a pool of panels to its length, sorts the list
 * by importance and fills the panels by position. The functions in ActivityPanels make, fill and
 * sort, so the form itself knows nothing of a panel's contents. A timer started on showing and
 * stopped on closing drives the refreshes.
 */
#include "frontend/ActivityForm.h"

#include "backup/UserInterface.h"
#include "frontend/DotNetUtils.h"
#include "frontend/ViewServices.h"
#include "runtime/Logging.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

namespace Velmora::Frontend {

QString activityText(const Activity& activity) {
    QString text = QString::fromStdString(activity.progress.activity);
    if (text.isEmpty())
        text = QString::fromStdString(activity.id.item);
    return text.isEmpty() ? QString("Working") : text;
}

// Lower values sort nearer the top: a backup (0) precedes a download (1), the preparing and
// checking steps follow (2), and unlisted types go last with 10.
int activityImportance(const Activity& activity) {
    switch (activity.id.type) {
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

ActivityPanels ActivityPanels::defaults() {
    ActivityPanels kit;
    kit.makePanel = [](QWidget* parent) {
        auto* panel = new QWidget(parent);
        auto* layout = new QVBoxLayout(panel);
        auto* label = new QLabel(panel);
        // fillPanel finds the label and the bar by their object names, so a rename here must be
        // made there too.
        label->setObjectName("activityLabel");
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
        auto* bar = new QProgressBar(panel);
        bar->setObjectName("activityProgress");
        layout->addWidget(bar);
        return panel;
    };
    kit.fillPanel = [](QWidget* panel, const Activity& activity) {
        panel->findChild<QLabel*>("activityLabel")->setText(activityText(activity));
        auto* bar = panel->findChild<QProgressBar*>("activityProgress");
        // An empty range makes Qt draw a busy bar. The other branch sets the range again because
        // the same panel may have shown such an activity before.
        if (activity.progressUnknown) {
            bar->setRange(0, 0);
        } else {
            // Scaled to thousandths because 64-bit counts need not fit the bar's int: 3 of 8 gives
            // 375. A zero total shows 0 instead of dividing by it.
            const uint64_t total = activity.progress.total;
            bar->setRange(0, 1000);
            bar->setValue(total == 0 ? 0 : static_cast<int>(activity.progress.done * 1000 / total));
        }
    };
    kit.sortByImportance = [](std::vector<Activity>& list) {
        std::sort(list.begin(), list.end(), [](const Activity& a, const Activity& b) {
            return activityImportance(a) < activityImportance(b);
        });
    };
    return kit;
}

ActivityForm::ActivityForm(UserInterface* activities, ActivityPanels panels, QWidget* parent)
    : QDialog(parent), activities(activities), panelKit(std::move(panels)) {
    DotNetUtils::setupForm(*this);
    setObjectName("ActivityForm");
    setWindowTitle("Corvane");
    // Closing only hides the form; showOrActivate deletes the hidden one before it makes the next.
    setAttribute(Qt::WA_DeleteOnClose, false);
    auto* outer = new QVBoxLayout(this);
    auto* heading = new QLabel("Current activities", this);
    heading->setObjectName("heading");
    DotNetUtils::fontMakeBold(*heading);
    outer->addWidget(heading);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* inner = new QWidget(scroll);
    table = new QVBoxLayout(inner);
    table->addStretch();
    scroll->setWidget(inner);
    outer->addWidget(scroll, 1);
    resize(420, 320);
    timer = new QTimer(this);
    timer->setInterval(REFRESH_MS);
    connect(timer, &QTimer::timeout, this, [this] {
        try {
            updateActivities();
        } catch (const std::exception& error) {
            // Stopped so that a lasting failure is logged once and not at each tick; showing the
            // form again restarts the timer.
            timer->stop();
            LOG_WARNING("Caught exception while doing ActivityForm WorkerThread: " + errorText(error));
        }
    });
}

void ActivityForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (parentWidget())
        move(parentWidget()->geometry().center() - rect().center());
    updateActivities();
    timer->start();
}

void ActivityForm::closeEvent(QCloseEvent* event) {
    timer->stop();
    QDialog::closeEvent(event);
}

void ActivityForm::updateActivities() {
    std::vector<Activity> current = activities->getActivityInProgress();
    QWidget* inner = table->parentWidget();
    inner->setUpdatesEnabled(false);
    while (panels.size() < current.size()) {
        QWidget* panel = panelKit.makePanel(inner);
        // With two panels the stretch sits at index 2; the new panel takes that index and moves
        // the stretch to 3, so panels stay above it.
        table->insertWidget(static_cast<int>(panels.size()), panel);
        panels.push_back(panel);
    }
    while (panels.size() > current.size()) {
        QWidget* panel = panels.back();
        panels.pop_back();
        table->removeWidget(panel);
        delete panel;
    }
    // A panel may show a different activity after each sort, so fillPanel must set everything it
    // displays.
    panelKit.sortByImportance(current);
    for (size_t i = 0; i < current.size(); ++i)
        panelKit.fillPanel(panels[i], current[i]);
    inner->setUpdatesEnabled(true);
}

ActivityForm* ActivityForm::showOrActivate(UserInterface* activities, QWidget* parent) {
    // Turns null by itself when a parent deletes the form, so the delete below never meets a
    // dangling pointer. While the form is visible, both arguments are ignored.
    static QPointer<ActivityForm> open;
    if (!open || !open->isVisible()) {
        delete open.data();
        open = new ActivityForm(activities, ActivityPanels::defaults(), parent);
        open->show();
    } else {
        open->raise();
        open->activateWindow();
    }
    return open.data();
}

} // namespace Velmora::Frontend
