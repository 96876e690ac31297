#pragma once
// The about box: the program's name, its software and protocol versions and a link to the
// maker's web site. Ctrl+D in it shows or hides the main window's debug menu.

#include <QDialog>
#include <functional>

namespace Velmora::Frontend {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // toggleDebugMenu: the main window's debug-menu switch (none: Ctrl+D does nothing).
    explicit AboutDialog(std::function<void()> toggleDebugMenu = {}, QWidget* parent = nullptr);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> toggleDebugMenu;
};

} // namespace Velmora::Frontend
