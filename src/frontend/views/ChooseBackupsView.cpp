/*
 * Builds the tab's widgets and keeps one fact in step across them: whether the user has changes
 * waiting. The enabled state of the Apply button is that fact. When the tree reports a change, the
 * button is enabled and the glow starts; applying, resetting or leaving the tab stops the glow and
 * disables the button again. The tree is given the size label and the spinner, so this view does
 * no counting of its own.
 */
#include "frontend/views/ChooseBackupsView.h"

#include "frontend/views/CVIcons.h"
#include "frontend/widgets/DotNetUtils.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace Velmora::Frontend {
namespace {
const QColor GLOW_COLOUR(255, 165, 0); // orange
}

ChooseBackupsView::ChooseBackupsView(std::function<BackupSets*()> liveSets, DialogServices dialogServices,
                                     std::function<void()> homeTab, QWidget* parent)
    : QWidget(parent), services(dialogServices), showHomeTab(std::move(homeTab)) {
    DotNetUtils::setupControl(*this);
    label1 = new QLabel(QStringLiteral("Tick the files you want backed up, then press \"Apply\""), this);
    QFont bold = label1->font();
    bold.setBold(true);
    label1->setFont(bold);
    applyGlow = new QWidget(this);
    applyGlow->setAutoFillBackground(true);
    apply = new QPushButton(QStringLiteral("Apply"), applyGlow);
    apply->setFlat(true);
    apply->setEnabled(false);
    auto* glowLayout = new QHBoxLayout(applyGlow);
    glowLayout->setContentsMargins(4, 4, 4, 4);
    glowLayout->addWidget(apply);
    cancelLink = new QLabel(QStringLiteral("<a href=\"reset\">Reset</a>"), this);
    label2 = new QLabel(QStringLiteral("Number of selected files:"), this);
    sizeLabel = new QLabel(QStringLiteral("0"), this);
    pictureBox1 = new QLabel(this);
    pictureBox1->setPixmap(CVIcons::spinnerImage());
    panel1 = new QWidget(this);
    tree = new ChooseBackupsTreeView(std::move(liveSets), services, sizeLabel, pictureBox1, panel1);
    auto* panelLayout = new QVBoxLayout(panel1);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->addWidget(tree);

    auto* top = new QHBoxLayout;
    top->addWidget(label1, 1);
    top->addWidget(cancelLink);
    top->addWidget(applyGlow);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(label2);
    bottom->addWidget(sizeLabel);
    bottom->addWidget(pictureBox1);
    bottom->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(panel1, 1);
    layout->addLayout(bottom);
    setGlowAlpha(0);

    glowTimer.setInterval(4);
    // Each tick moves the alpha by one and turns round at either end: 254 + 1 gives 255 and a step
    // of -1, so the next tick gives 254. At 4 ms a tick, the 255 steps one way take about a
    // second.
    connect(&glowTimer, &QTimer::timeout, this, [this] {
        int next = alpha + step;
        if (next >= 255) {
            next = 255;
            step = -1;
        } else if (next <= 0) {
            next = 0;
            step = 1;
        }
        setGlowAlpha(next);
    });
    connect(tree, &ChooseBackupsTreeView::changesMade, this, &ChooseBackupsView::onChangesMade);
    connect(apply, &QPushButton::clicked, this, &ChooseBackupsView::onApply);
    connect(cancelLink, &QLabel::linkActivated, this, [this] { fullRefresh(); });
}

ChooseBackupsView::~ChooseBackupsView() {
    stopGlow();
}

void ChooseBackupsView::fullRefresh() {
    stopGlow();
    apply->setEnabled(false);
    tree->fullRefresh();
}

void ChooseBackupsView::onChangesMade() {
    // The first change since the last apply or reset gets past this test. Starting the glow again
    // for later ones would set the step back to 1 and restart the timer in mid-fade.
    if (apply->isEnabled())
        return;
    apply->setEnabled(true);
    startGlow();
}

void ChooseBackupsView::onApply() {
    tree->applyChanges(false);
    stopGlow();
    // Apply is disabled before the home tab is asked for: allowTabChange puts its question while
    // the button is enabled, and the changes have just been applied.
    apply->setEnabled(false);
    if (showHomeTab)
        showHomeTab();
}

bool ChooseBackupsView::allowTabChange() {
    // The question is put when changes wait and a prompt service exists; otherwise the tab change
    // goes ahead. Agreeing drops the pending ticks through fullRefresh.
    if (apply->isEnabled() && services.prompts &&
        !services.prompts->binary(
            QStringLiteral(
                "You have changes which you haven't applied yet. Do you want to abandon these change?"),
            QStringLiteral("Abandon Changes"), QStringLiteral("Cancel")))
        return false;
    fullRefresh();
    tree->cancelFileSizeWork();
    return true;
}

void ChooseBackupsView::mainWindowHidden() {
    tree->cancelFileSizeWork();
}

void ChooseBackupsView::startGlow() {
    step = 1;
    glowTimer.start();
}

void ChooseBackupsView::stopGlow() {
    glowTimer.stop();
    setGlowAlpha(0);
}

void ChooseBackupsView::setGlowAlpha(int value) {
    // The value is kept as well as painted, since the timer works out the next one from it.
    alpha = value;
    QColor colour = GLOW_COLOUR;
    colour.setAlpha(value);
    QPalette palette = applyGlow->palette();
    palette.setColor(QPalette::Window, colour);
    applyGlow->setPalette(palette);
}

} // namespace Velmora::Frontend
