#pragma once
// ActivityForm: the window that lists every current activity of the core, each in a progress
// panel of its own, most important first. A 50 ms timer on the window's thread rereads the list,
// so the core's threads never touch the window.

#include <QDialog>
#include <functional>
#include <vector>

class QTimer;
class QVBoxLayout;

namespace Velmora {
struct Activity;
class UserInterface;
} // namespace Velmora

namespace Velmora::Frontend {

// How a panel is made and filled from an activity, and the order of importance; the defaults are
// the busy display's panels and order.
struct ActivityPanels {
    std::function<QWidget*(QWidget* parent)> makePanel;
    std::function<void(QWidget* panel, const Activity& activity)> fillPanel;
    std::function<void(std::vector<Activity>& activities)> sortByImportance;

    static ActivityPanels defaults();
};

class ActivityForm : public QDialog {
    Q_OBJECT
public:
    static constexpr int REFRESH_MS = 50;

    // The activity list must outlive the window.
    ActivityForm(UserInterface* activities, ActivityPanels panels = ActivityPanels::defaults(),
                 QWidget* parent = nullptr);

    // Rereads the activities and makes the panels match them.
    void updateActivities();
    int panelCount() const { return static_cast<int>(panels.size()); }
    QWidget* panelAt(int index) const { return panels.at(static_cast<size_t>(index)); }

    // The main window's one window: a closed one is replaced by a new one, an open one activated.
    static ActivityForm* showOrActivate(UserInterface* activities, QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    UserInterface* activities;
    ActivityPanels panelKit;
    std::vector<QWidget*> panels;
    QVBoxLayout* table;
    QTimer* timer;
};

} // namespace Velmora::Frontend
