// What the program does before anything else: its data folder, its settings and its log.

#include "support/ProgramRun.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Velmora {
namespace {

namespace fs = std::filesystem;

// Runs the built program with --version against a throwaway data home and checks what that one
// start leaves on disk, its exit code and its error output. The tests arrange files under the
// Corvane folder first, then call start(), then inspect the folder, since the program reads its
// constants and begins its log during the start. The fixture is built anew for each test, so no
// state passes between tests, though cases looped over inside one test share the same data home.
class StartUp : public ::testing::Test {
protected:
    // XDG_DATA_HOME points the program at the temporary folder, which is why its data appears in
    // dataFolder().
    Testing::RunResult start() {
        return Testing::runProgram({"--version"}, {{"XDG_DATA_HOME", dataHome.str()}});
    }
    fs::path dataFolder() const { return dataHome.path() / "Corvane"; }

    // A missing folder gives an empty list, as directory_iterator would throw on it; callers can
    // therefore check for no logs whether or not the folder was made.
    std::vector<fs::path> logFiles(const fs::path& folder) const {
        std::vector<fs::path> files;
        if (fs::is_directory(folder))
            for (const auto& entry : fs::directory_iterator(folder))
                files.push_back(entry.path());
        return files;
    }

    Testing::TempDir dataHome;
};

TEST_F(StartUp, FirstStartLaysOutTheDataFolderAndBeginsTheLog) {
    Testing::RunResult result = start();
    ASSERT_EQ(result.exitCode, 0) << result.err;

    ASSERT_TRUE(fs::is_directory(dataFolder()));
    // The mask keeps only the nine rwx bits, so the folder must be exactly 0700, with nothing for
    // group or others.
    EXPECT_EQ(fs::status(dataFolder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::exists(dataFolder() / "firstrun"));

    std::vector<fs::path> logs = logFiles(dataFolder() / "Logs");
    // Asserted rather than expected, because logs[0] is read next.
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                 std::regex(R"(Log_\d\d_\d\d_\d{4}_\d\d_\d\d_\d\d_\d{4}\.txt)")))
        << logs[0];
    std::string text = Testing::TempDir::read(logs[0]);
    // Log lines end in CRLF; without one, find gives npos and the whole text is taken, which the
    // pattern then has to match in full.
    std::string firstLine = text.substr(0, text.find("\r\n"));
    EXPECT_TRUE(std::regex_match(
        firstLine, std::regex("DEBUG\t\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d\\.\\d{4}\t"
                              "Corvane SOFTWARE_VERSION=2\\.0\\.0\\.2 PROTOCOL_VERSION=1\\.9\\.3"
                              "\t1\t\t\\d+\t.+\t\\d+")))
        << firstLine;
}

// A folder made beforehand, empty or holding only constants.xml, has never held an installation:
// its start is a first start. Anything an installation leaves there makes it none, so that a
// missing user record or database is still reported.
TEST_F(StartUp, AFolderWithoutAnInstallationIsAFirstRun) {
    const struct {
        const char* name;
        std::vector<const char*> files;
        std::vector<const char*> folders;
        bool firstRun;
    } cases[] = {
        {"empty", {}, {}, true},
        {"only constants.xml", {"constants.xml"}, {}, true},
        {"a log of an earlier start", {"constants.xml"}, {"Logs"}, true},
        {"the user record", {"User.xml"}, {}, false},
        {"the user record's copy", {"User.xml.bak"}, {}, false},
        {"the data file", {"constants.xml", "Data.xml"}, {}, false},
        {"the database", {"corvane.db"}, {}, false},
        {"the backup folders", {}, {"MyFiles", "OtherPeoplesFiles"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one data home, so a firstrun marker or log left by the previous start
        // would otherwise decide this one.
        fs::remove_all(dataFolder());
        fs::create_directories(dataFolder());
        for (const char* folder : c.folders)
            fs::create_directories(dataFolder() / folder);
        // Only constants.xml needs well-formed content, since it is parsed even for --version; for
        // the others a single "x" is enough to be present.
        for (const char* file : c.files)
            dataHome.write(std::string("Corvane/") + file,
                           std::string(file) == "constants.xml" ? "<constants></constants>" : "x");
        Testing::RunResult result = start();
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(fs::exists(dataFolder() / "firstrun"), c.firstRun);
    }
}

TEST_F(StartUp, TheDataFolderConstantsFileTunesTheLog) {
    Testing::TempDir elsewhere;
    // The log file's path is derived once from the defaults, so moving it takes both keys.
    dataHome.write("Corvane/constants.xml", "<constants><DEBUG_LEVEL>0</DEBUG_LEVEL><LOGS_DIR>" +
                                                elsewhere.str() + "/logs</LOGS_DIR><LOG_FILE>" +
                                                elsewhere.str() +
                                                "/logs/this run.txt</LOG_FILE></constants>");
    Testing::RunResult result = start();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Passes whether the default Logs folder is absent or merely empty.
    EXPECT_TRUE(logFiles(dataFolder() / "Logs").empty());
    std::vector<fs::path> logs = logFiles(elsewhere.path() / "logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].filename(), "this run.txt");
    EXPECT_EQ(fs::file_size(logs[0]), 0u); // created, but level 0 writes nothing
}

TEST_F(StartUp, ABrokenConstantsFileStopsTheProgramNamingTheFile) {
    // An empty file has no root element, so it is not well-formed XML.
    fs::path file = dataHome.write("Corvane/constants.xml", "");
    Testing::RunResult result = start();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // The match stops before the parser's own wording, which may vary.
    EXPECT_NE(result.err.find("corvane: VL Exception: Can't read the constants file " + file.string() +
                              ": XML corrupted: "),
              std::string::npos)
        << result.err;
    // The constants are read before the log begins, so the error reaches only stderr.
    EXPECT_TRUE(logFiles(dataFolder() / "Logs").empty());
}

} // namespace
} // namespace Velmora
