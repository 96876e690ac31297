#pragma once
// A page-based wizard: a stack of pages with Back, Next and a closing button. Before each switch
// the owner may refuse it or send it to another page; after it the owner sets the buttons. Back
// retraces the pages shown so far (the owner may redirect that too), and the closing button's
// text and dialog result are the owner's to set.

#include <QDialog>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>
#include <functional>
#include <vector>

namespace Velmora::Frontend {

class PageWizard : public QWidget {
    Q_OBJECT
public:
    explicit PageWizard(QWidget* parent = nullptr);

    int addPage(QWidget* page);
    int currentIndex() const { return stack->currentIndex(); }
    int pageCount() const { return stack->count(); }
    QWidget* page(int index) const { return stack->widget(index); }

    // Called before a switch from old to new (forward: Next); sets `to` to redirect, returns false
    // to refuse.
    std::function<bool(int from, int& to, bool forward)> beforeSwitch;
    std::function<void(int index)> afterSwitch;
    // Called when the closing button is pressed with its result; the owner closes its dialog.
    std::function<void(QDialog::DialogCode result)> closed;

    void next();
    void back();
    // Moves to the page without asking (the owner's own moves).
    void showPage(int index);

    void setBackEnabled(bool enabled) { backButton->setEnabled(enabled); }
    void setNextEnabled(bool enabled) { nextButton->setEnabled(enabled); }
    void setCloseButton(const QString& text, QDialog::DialogCode result);
    QDialog::DialogCode closeResult() const { return closingResult; }

    QPushButton* backButtonWidget() const { return backButton; }
    QPushButton* nextButtonWidget() const { return nextButton; }
    QPushButton* closeButtonWidget() const { return closeButton; }

private:
    QStackedWidget* stack;
    QPushButton* backButton;
    QPushButton* nextButton;
    QPushButton* closeButton;
    QDialog::DialogCode closingResult = QDialog::Rejected;
    std::vector<int> shown; // the pages Next left, most recent last
};

} // namespace Velmora::Frontend
