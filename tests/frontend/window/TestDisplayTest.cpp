#include "frontend/support/QtTestEnvironment.h"

#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace Velmora::Testing {
namespace {

// The tray tests stand on this: without a host Qt reports no tray and the program shows none.
TEST(TestDisplay, ATrayHostMakesTheSystemTrayAvailable) {
    ASSERT_TRUE(ensureTrayHost()) << "trayer did not start on " << testDisplayName().toStdString();
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
}

} // namespace
} // namespace Velmora::Testing
