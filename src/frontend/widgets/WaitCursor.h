#pragma once
// The wait cursor for as long as the scope lasts, put back on every way out.

#include <QApplication>
#include <QCursor>

namespace Velmora::Frontend {

class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace Velmora::Frontend
