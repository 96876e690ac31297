/*
 * Keeps a scrolling column of panels in step with the activities in progress. A timer rereads the
 * list, adds or drops panels at the bottom until the counts agree, sorts the activities and
 * refills the panels from the top. Showing the window starts the timer and its close event stops
 * it, and the next request for a closed window builds a new one.
 */
#include "frontend/views/ActivityForm.h"

#include "backup/UserInterface.h"
#include "frontend/views/ViewServices.h"
#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/BusyPanel.h"
#include "platform/Logging.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace Velmora::Frontend {

ActivityPanels ActivityPanels::defaults() {
    ActivityPanels kit;
    kit.makePanel = [](QWidget* parent) -> QWidget* { return new BusyPanel(QString(), nullptr, parent); };
    kit.fillPanel = [](QWidget* panel, const Activity& activity) {
        // The cast relies on the panel coming from makePanel above, so replacing one of these two
        // functions means replacing the other as well.
        BusyPanelStatusCallBack callback(static_cast<BusyPanel*>(panel));
        callback.fromActivity(activity);
    };
    kit.sortByImportance = [](std::vector<Activity>& list) {
        BusyPanelStatusCallBack::sortByImportance(list);
    };
    return kit;
}

ActivityForm::ActivityForm(UserInterface* activities, ActivityPanels panels, QWidget* parent)
    : QDialog(parent), activities(activities), panelKit(std::move(panels)) {
    DotNetUtils::setupForm(*this);
    setObjectName("ActivityForm");
    setWindowTitle("Corvane");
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
            // Stopping here means a failing list is logged once instead of twenty times a second.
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
        // The stretch added by the constructor stays last: with two panels present the new one
        // goes in at index 2, just ahead of it.
        table->insertWidget(static_cast<int>(panels.size()), panel);
        panels.push_back(panel);
    }
    while (panels.size() > current.size()) {
        QWidget* panel = panels.back();
        panels.pop_back();
        table->removeWidget(panel);
        delete panel;
    }
    // Panels belong to positions, not to activities, so after a sort a panel may show another
    // activity than before.
    panelKit.sortByImportance(current);
    for (size_t i = 0; i < current.size(); ++i)
        panelKit.fillPanel(panels[i], current[i]);
    inner->setUpdatesEnabled(true);
}

ActivityForm* ActivityForm::showOrActivate(UserInterface* activities, QWidget* parent) {
    static QPointer<ActivityForm> open;
    if (!open || !open->isVisible()) {
        // Closing only hides the window, so the old object is deleted here. The pointer clears
        // itself if the parent destroyed the window, and deleting null does nothing.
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
