// A FIFO (or any file that is not a regular one) where Corvane expects a file: in a watched folder,
// or named constants.xml. Opening one blocking would wait for a writer for ever, beyond the reach
// of shutdown; every opener refuses it at once with a FileException instead.

#include "platform/Exceptions.h"
#include "platform/FileOperations.h"
#include "runtime/SettingsLoader.h"
#include "streams/FileStreams.h"
#include "streams/TempFiles.h"
#include "support/TempDir.h"

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Velmora {
namespace {

using namespace std::chrono_literals;
using Testing::TempDir;

struct Outcome {
    bool threwFileException = false;
    std::string message;
};

// Runs the call on a thread of its own; should it block on the FIFO, the FIFO is opened from the
// other end so that the call (and the test) can end, and the hang is reported.
Outcome runBounded(const std::function<void()>& call, const std::string& fifo, bool& hung) {
    auto result = std::async(std::launch::async, [&] {
        Outcome outcome;
        try {
            call();
        } catch (FileException& e) {
            outcome.threwFileException = true;
            outcome.message = e.getMessage();
        } catch (ExceptionWithLine& e) {
            outcome.message = e.getMessage();
        }
        return outcome;
    });
    hung = result.wait_for(10s) != std::future_status::ready;
    if (hung) {
        // Both ends, so that an opener waiting for either a reader or a writer gets one.
        int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        Outcome outcome = result.get();
        if (writer >= 0)
            close(writer);
        return outcome;
    }
    return result.get();
}

TEST(SpecialFilesTest, AFifoWhereAFileIsExpectedIsRefusedWithoutWaiting) {
    TempDir dir;
    const std::string fifo = (dir.path() / "constants.xml").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const FilePath path{fifo};
    const FilePath regular{dir.write("regular", "data").string()};

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"readFileIntoString", [&] { readFileIntoString(path); }},
        {"readFileIntoBuffer",
         [&] {
             uint64_t size = 0;
             delete[] readFileIntoBuffer(path, size);
         }},
        {"loadConstantsFile", [&] { Settings::loadConstantsFile(path); }},
        {"FileInputStream", [&] { FileInputStream in(path); }},
        {"PartialFileInputStream", [&] { PartialFileInputStream in(path, 0, 10); }},
        {"FileOutputStream", [&] { FileOutputStream out(path, false, false); }},
        {"copyFile from a FIFO",
         [&] { Platform::copyFile(path, FilePath{(dir.path() / "copy").string()}, false); }},
        {"copyFile onto a FIFO", [&] { Platform::copyFile(regular, path, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool hung = false;
        Outcome outcome = runBounded(c.call, fifo, hung);
        EXPECT_FALSE(hung) << "the open waited on the FIFO";
        EXPECT_TRUE(outcome.threwFileException) << outcome.message;
        struct stat info;
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO must be left as it was";
    }
}

} // namespace
} // namespace Velmora
