#pragma once
// The "Getting Started" guide shown once the account is set up: four pages of pictures that
// explain the tray icon, the badges on files, the file manager's menu and the main window.

#include <QDialog>

class QLabel;
class QPushButton;
class QStackedWidget;

namespace Velmora::Frontend {

class UserGuide : public QDialog {
    Q_OBJECT
public:
    static constexpr int PAGE_COUNT = 4;

    explicit UserGuide(QWidget* parent = nullptr);

    int currentPage() const;
    void goToPage(int page);
    QPushButton* backButton() const { return back; }
    QPushButton* nextButton() const { return next; }
    QPushButton* finishButton() const { return finish; }
    // The page's first line, shown bold.
    QLabel* heading(int page) const;

    // The guide's pictures by resource name; a picture that cannot be loaded is left out.
    static QPixmap guidePicture(const QString& name);

private:
    void pageChanged();

    QStackedWidget* pages;
    QPushButton* back;
    QPushButton* next;
    QPushButton* finish;
};

} // namespace Velmora::Frontend
