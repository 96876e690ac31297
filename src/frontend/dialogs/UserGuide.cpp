/*
 * Shows a short illustrated introduction as a stack of pages with Back, Next and Finish buttons.
 * The constructor builds every page through makePage, which fetches its pictures with
 * guidePicture. Moving goes through goToPage, which changes the stack's index; the stack's own
 * signal then calls pageChanged to update the buttons. Page numbers are counted from 1 in the
 * class and from 0 in the stack.
 */
#include "frontend/dialogs/UserGuide.h"

#include "frontend/views/CVIcons.h"
#include "frontend/widgets/DotNetUtils.h"
#include "platform/Logging.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <mutex>

// The guide's pictures live in their own resource file of the static library.
static void registerGuidePictures() {
    // The macro declares the resource's initialising function in the scope around it, so it must
    // be used outside any namespace; within Velmora::Frontend the linker would look for a function
    // that does not exist. Resources in a static library need this explicit call to be registered
    // reliably.
    Q_INIT_RESOURCE(guide);
}

namespace Velmora::Frontend {

namespace {

struct PageLine {
    QString picture; // empty: text only
    QString text;
};

// Stacks a bold heading, a centred screenshot and a grid of explanation lines, with the spare
// height at the bottom. The page and its parts belong to parent through Qt's object tree. An empty
// list of lines simply gives an empty grid.
QWidget* makePage(const QString& objectName, const QString& heading, const QString& screenshot,
                  const std::vector<PageLine>& lines, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setObjectName(objectName);
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(heading, page);
    // heading() looks the label up by this object name, so the two must stay the same.
    title->setObjectName("heading");
    title->setWordWrap(true);
    DotNetUtils::fontMakeBold(*title);
    layout->addWidget(title);
    auto* shot = new QLabel(page);
    shot->setObjectName("screenshot");
    shot->setPixmap(UserGuide::guidePicture(screenshot));
    shot->setAlignment(Qt::AlignCenter);
    layout->addWidget(shot);
    auto* grid = new QGridLayout();
    int row = 0;
    for (const PageLine& line : lines) {
        if (!line.picture.isEmpty()) {
            auto* picture = new QLabel(page);
            picture->setPixmap(UserGuide::guidePicture(line.picture));
            grid->addWidget(picture, row, 0);
        }
        // The text goes in column 1 even when the line has no picture, so the texts of a page stay
        // aligned.
        auto* text = new QLabel(line.text, page);
        text->setWordWrap(true);
        grid->addWidget(text, row, 1);
        ++row;
    }
    layout->addLayout(grid);
    layout->addStretch();
    return page;
}

} // namespace

// Registers the picture resource once, before the first lookup, however many pictures are asked
// for. A picture that cannot be loaded is logged and replaced by a null pixmap, so the guide still
// opens, with an empty space in its place.
QPixmap UserGuide::guidePicture(const QString& name) {
    static std::once_flag once;
    std::call_once(once, [] { registerGuidePictures(); });
    try {
        return CVIcons::GetNamedImage(name);
    } catch (const std::exception& error) {
        LOG_WARNING("Guide picture " + name.toStdString() + " not loaded: " + error.what());
        return QPixmap();
    }
}

UserGuide::UserGuide(QWidget* parent) : QDialog(parent) {
    DotNetUtils::setupForm(*this);
    setObjectName("UserGuide");
    setWindowTitle("Getting Started");
    auto* outer = new QVBoxLayout(this);
    // The number of pages added below must match PAGE_COUNT, which limits goToPage and the Next
    // button.
    pages = new QStackedWidget(this);
    // Linux has one set of pictures, and its trays show every icon: no how-to line.
    pages->addWidget(makePage("page1", "The Corvane Tray Icon shows you the status of your backups",
                              "AppGuide.XPSystray.Image",
                              {{"AppGuide.TrayGreen16.Image", "Green means everything is backed up"},
                               {"AppGuide.TrayRed16.Image", "Red means some backups are needed"}},
                              pages));
    pages->addWidget(
        makePage("page2", "Files are marked with an icon to show how well they're backed up",
                 "AppGuide.XPFolder.Image",
                 {{"AppGuide.OverlayFullyPlus16.Image",
                   "Green with a plus means the file is backed up to 2 or more buddies"},
                  {"AppGuide.OverlayFully16.Image", "Green means the file is backed up to 1 buddy"},
                  {"AppGuide.OverlayNot16.Image", "Red means file needs backup"}},
                 pages));
    pages->addWidget(
        makePage("page3", "Right click on files to add new backups", "AppGuide.XPContext.Image", {}, pages));
    pages->addWidget(makePage(
        "page4", "The Corvane control panel lets you manage your backups, and restore files",
        "AppGuide.XPApp.Image",
        {{"AppGuide.XPSystrayMini.Image", "To open the control panel, click on the Taskbar Icon:"}}, pages));
    outer->addWidget(pages, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    back = new QPushButton("< Back", this);
    back->setObjectName("backButton");
    next = new QPushButton("Next >", this);
    next->setObjectName("nextButton");
    finish = new QPushButton(this);
    finish->setObjectName("finishButton");
    buttons->addWidget(back);
    buttons->addWidget(next);
    buttons->addWidget(finish);
    outer->addLayout(buttons);
    connect(back, &QPushButton::clicked, this, [this] { goToPage(currentPage() - 1); });
    connect(next, &QPushButton::clicked, this, [this] { goToPage(currentPage() + 1); });
    connect(finish, &QPushButton::clicked, this, &QDialog::accept);
    // Connected only after the pages and buttons exist. Adding the first page already changes the
    // stack's index from -1 to 0, and pageChanged would then use buttons not yet created. The
    // direct call that follows sets the buttons for page 1.
    connect(pages, &QStackedWidget::currentChanged, this, [this] { pageChanged(); });
    pageChanged();
}

int UserGuide::currentPage() const {
    return pages->currentIndex() + 1;
}

// Numbers outside 1 to PAGE_COUNT are ignored, so the button handlers can pass the current page
// plus or minus 1 without a check. Page 2, for instance, becomes index 1.
void UserGuide::goToPage(int page) {
    if (page >= 1 && page <= PAGE_COUNT)
        pages->setCurrentIndex(page - 1);
}

// Expects a page from 1 to PAGE_COUNT: for other numbers the stack returns a null widget, which is
// used here without a test.
QLabel* UserGuide::heading(int page) const {
    return pages->widget(page - 1)->findChild<QLabel*>("heading");
}

void UserGuide::pageChanged() {
    // Every page may end the guide.
    finish->setText("Finish");
    // Back is disabled on the first page and Next on the last, in step with the limits of
    // goToPage.
    back->setEnabled(currentPage() > 1);
    next->setEnabled(currentPage() < PAGE_COUNT);
}

} // namespace Velmora::Frontend
