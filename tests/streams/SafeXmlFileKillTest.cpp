// A process killed while it saves leaves a file that loads whole: the new document or the one
// before it, never a part of one.

#include "backup/MiscSettings.h"
#include "root/DataFileDocument.h"
#include "runtime/SerialisableCollections.h"
#include "streams/SafeXmlFile.h"
#include "support/TempDir.h"

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Velmora {
namespace {

using Element = MapS<std::wstring, std::wstring>;

struct Parts {
    Element backupManager{"BackupLocationCollection"};
    Element fileWatcher{"FileWatcher"};
    Element archiver{"FileArchiver"};
    MiscSettings miscSettings;
    DataFileDocument document{{&backupManager, &fileWatcher, &archiver, nullptr, &miscSettings}};
};

// The child: saves documents numbered from 1, each a little larger, and reports each save with a
// byte on the pipe.
[[noreturn]] void saveForever(const FilePath& target, int reportTo) {
    Parts parts;
    for (int n = 1;; ++n) {
        parts.backupManager.set(L"n", std::to_wstring(n));
        parts.fileWatcher.set(L"k" + std::to_wstring(n), std::wstring(200, L'x'));
        parts.archiver.set(L"n", std::to_wstring(n));
        writeXmlFileSafely(parts.document, target);
        const char saved = 1;
        if (::write(reportTo, &saved, 1) != 1)
            ::_exit(3);
    }
}

TEST(SafeXmlFileKillTest, AKilledSaveLeavesAWholeDocument) {
    Testing::TempDir dir;
    const FilePath target(dir.str() + "/Data.xml");
    std::mt19937 random(12345);
    int lastSeen = 0;
    for (int kill = 0; kill < 50; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int pipeEnds[2];
        ASSERT_EQ(::pipe(pipeEnds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            saveForever(target, pipeEnds[1]);
        }
        ::close(pipeEnds[1]);
        // Let a few saves pass, then kill somewhere inside a later one.
        const int saves = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < saves; ++i) {
            char byte = 0;
            ASSERT_EQ(::read(pipeEnds[0], &byte, 1), 1);
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeEnds[0]);

        Parts loaded;
        XmlFileGate gate;
        ASSERT_TRUE(loadXmlFile(loaded.document, target, gate, "data"));
        std::wstring first, third;
        ASSERT_TRUE(loaded.backupManager.get(L"n", first));
        ASSERT_TRUE(loaded.archiver.get(L"n", third));
        // The parts of one document agree, and at least the reported saves are there.
        EXPECT_EQ(first, third);
        EXPECT_GE(std::stoi(first), saves);
        EXPECT_EQ(loaded.fileWatcher.size(), static_cast<size_t>(std::stoi(first)));
        lastSeen = std::stoi(first);
    }
    EXPECT_GT(lastSeen, 0);
}

} // namespace
} // namespace Velmora
