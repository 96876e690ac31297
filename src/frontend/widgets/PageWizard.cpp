/*
 * Shows a stack of pages with Back, Next and a closing button. Next and Back work out the target
 * page, ask beforeSwitch, which can refuse by returning false, update the history of shown pages
 * and then switch; afterSwitch is told once the page is visible.
 */
#include "frontend/widgets/PageWizard.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace Velmora::Frontend {

PageWizard::PageWizard(QWidget* parent) : QWidget(parent) {
    stack = new QStackedWidget(this);
    backButton = new QPushButton(QStringLiteral("< &Back"), this);
    nextButton = new QPushButton(QStringLiteral("&Next >"), this);
    closeButton = new QPushButton(QStringLiteral("&Cancel"), this);
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(backButton);
    buttons->addWidget(nextButton);
    buttons->addWidget(closeButton);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(stack, 1);
    layout->addWidget(line);
    layout->addLayout(buttons);
    connect(backButton, &QPushButton::clicked, this, &PageWizard::back);
    connect(nextButton, &QPushButton::clicked, this, &PageWizard::next);
    connect(closeButton, &QPushButton::clicked, this, [this] {
        if (closed)
            closed(closingResult);
    });
    backButton->setEnabled(false);
}

int PageWizard::addPage(QWidget* page) {
    return stack->addWidget(page);
}

// Switches without asking beforeSwitch or recording history. After Next from 0 to 1, showPage(4)
// and Next to 5, Back leads to 4 and then to 0.
void PageWizard::showPage(int index) {
    stack->setCurrentIndex(index);
    if (afterSwitch)
        afterSwitch(index);
}

void PageWizard::next() {
    const int from = currentIndex();
    int to = from + 1;
    if (to >= pageCount())
        return;
    if (beforeSwitch && !beforeSwitch(from, to, true))
        return;
    // Recorded after the consent, so a refused switch leaves the history unchanged.
    shown.push_back(from);
    showPage(to);
}

void PageWizard::back() {
    const int from = currentIndex();
    // Back retraces the pages shown: the page before this one, not the one numbered below it.
    int to = shown.empty() ? from - 1 : shown.back();
    if (to < 0)
        return;
    if (beforeSwitch && !beforeSwitch(from, to, false))
        return;
    if (!shown.empty())
        shown.pop_back();
    showPage(to);
}

// The result is kept until the button is clicked and is then passed to closed.
void PageWizard::setCloseButton(const QString& text, QDialog::DialogCode result) {
    closeButton->setText(text);
    closingResult = result;
}

} // namespace Velmora::Frontend
