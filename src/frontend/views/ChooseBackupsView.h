#pragma once
// The main window's "Choose Backups" tab: the choosing tree with an Apply button that glows while
// changes wait, a Reset link that drops them, and the running count of the chosen files.

#include "frontend/views/ChooseBackupsTreeView.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace Velmora::Frontend {

class ChooseBackupsView : public QWidget {
    Q_OBJECT
public:
    // showHomeTab switches the main window to its home tab after an apply.
    ChooseBackupsView(std::function<BackupSets*()> liveSets, DialogServices services,
                      std::function<void()> showHomeTab, QWidget* parent = nullptr);
    ~ChooseBackupsView() override;

    void fullRefresh();
    // The main window asks before it changes tabs; false keeps the current tab.
    bool allowTabChange();
    // The main window was hidden or is closing.
    void mainWindowHidden();

    ChooseBackupsTreeView* treeView() const { return tree; }
    QPushButton* applyButton() const { return apply; }
    QLabel* resetLink() const { return cancelLink; }
    QLabel* countLabel() const { return sizeLabel; }
    QWidget* glowPanel() const { return applyGlow; }
    int glowAlpha() const { return alpha; }
    bool isGlowing() const { return glowTimer.isActive(); }

private:
    void onChangesMade();
    void onApply();
    void startGlow();
    void stopGlow();
    void setGlowAlpha(int value);

    DialogServices services;
    std::function<void()> showHomeTab;
    QLabel* label1;
    QPushButton* apply;
    QWidget* applyGlow;
    QLabel* cancelLink;
    QLabel* label2;
    QLabel* sizeLabel;
    QLabel* pictureBox1;
    QWidget* panel1;
    ChooseBackupsTreeView* tree;
    QTimer glowTimer;
    int alpha = 0;
    int step = 1;
};

} // namespace Velmora::Frontend
