/*
 * Checks the settings store through its public calls: setting and getting by key, writing to and
 * reading from XML, and use by two threads at once. The rule behind the cases is that an empty
 * value and an absent key are the same thing. So a lookup that finds nothing gives an empty
 * string, and storing an empty string erases the entry.
 */
#include "backup/MiscSettings.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace Velmora {
namespace {

std::string written(const MiscSettings& settings) {
    std::ostringstream out;
    {
        // The inner scope destroys the XML stream before the text is taken, so whatever it still
        // writes on closing is included.
        xmlw::XmlStream x(out);
        settings.serialise(x);
    }
    return out.str();
}

TEST(MiscSettingsTest, AnEmptyValueRemovesTheKey) {
    MiscSettings settings;
    EXPECT_EQ(settings.getSetting(L"dotNetUI_ShowMinimiseWarning"), L"");
    settings.setSetting(L"dotNetUI_noUsbDriveBackupBubble", L"1");
    EXPECT_EQ(settings.getSetting(L"dotNetUI_noUsbDriveBackupBubble"), L"1");
    settings.setSetting(L"dotNetUI_noUsbDriveBackupBubble", L"");
    EXPECT_EQ(settings.size(), 0u);
    EXPECT_EQ(written(settings), "<MiscSettings></MiscSettings>\n");
    settings.setSetting(L"never stored", L""); // nothing to remove: nothing happens
    EXPECT_EQ(settings.size(), 0u);
}

TEST(MiscSettingsTest, RoundTripsThroughItsElementInKeyOrder) {
    MiscSettings original;
    // Stored first but expected second in the XML, since "b" sorts before "d". The accented
    // letters must come out as UTF-8 and the quotes escaped.
    original.setSetting(L"dotNetUI_ignoredUSBDrives", L"1234-ABCD|\u00e9t\u00e9 \"stick\"");
    original.setSetting(L"backupManager.setRefreshBSCOnStartupFlag", L"true");
    const std::string xml = written(original);
    EXPECT_EQ(
        xml,
        "<MiscSettings><item key=\"backupManager.setRefreshBSCOnStartupFlag\" value=\"true\"></item>\n"
        "<item key=\"dotNetUI_ignoredUSBDrives\" value=\"1234-ABCD|\xc3\xa9t\xc3\xa9 &quot;stick&quot;\">"
        "</item>\n</MiscSettings>\n");

    // An item with an empty value (edited by hand) leaves no key behind.
    const std::string document = "<Data>" +
                                 xml.substr(0, xml.size() - std::string("</MiscSettings>\n").size()) +
                                 "<item key=\"blank\" value=\"\"></item>\n</MiscSettings>\n</Data>\n";
    XmlReader reader(document);
    // Moves onto the enclosing element, leaving deSerialise to find the settings element inside
    // it.
    reader.nextElement(); // Data
    MiscSettings read;
    ASSERT_TRUE(read.deSerialise(&reader));
    EXPECT_EQ(read.unlockedItems(), original.unlockedItems());
    EXPECT_FALSE(read.contains(L"blank"));
}

TEST(MiscSettingsTest, AOneOffFlagIsFoundEmptyOnlyOnce) {
    MiscSettings settings;
    int shown = 0;
    for (int i = 0; i < 3; ++i) {
        if (settings.getSetting(L"dotNetUI_ShowRunningHiddenMessage").empty()) {
            settings.setSetting(L"dotNetUI_ShowRunningHiddenMessage", L"1");
            ++shown;
        }
    }
    EXPECT_EQ(shown, 1);
}

TEST(MiscSettingsTest, AReaderSeesTheOldOrTheNewValueNeverAMixture) {
    MiscSettings settings;
    const std::wstring first(4096, L'a');
    const std::wstring second(8192, L'b');
    // The writer goes on until the reader has read its fill, so the two always overlap however
    // the threads are scheduled.
    std::atomic<bool> readerDone{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int i = 0; !readerDone.load(); ++i) {
            // Cycles through replacing and removing: i = 0 stores second, 1 first, 2 removes, 3
            // first, 4 second, 5 removes.
            settings.setSetting(L"key", i % 3 == 2 ? L"" : (i % 2 ? first : second));
            ++writes;
        }
    });
    // Waits for the first write, so that the reads cannot all finish before the writer has
    // started.
    while (writes.load() == 0) {
    }
    for (int i = 0; i < 2000; ++i) {
        std::wstring value = settings.getSetting(L"key");
        if (!(value.empty() || value == first || value == second)) {
            ADD_FAILURE() << "a value of " << value.size() << " characters";
            // Leaves only the loop: the writer must still be stopped and joined, as destroying a
            // joinable std::thread terminates the program.
            break;
        }
    }
    readerDone = true;
    writer.join();
}

} // namespace
} // namespace Velmora
