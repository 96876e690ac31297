// The choosing tree's two disk walks against the plain system tools, in the same run: the count of
// the chosen files and bytes (100,000 files in 1,000 folders) against `find -printf '%s\n'`, and
// the listing of a 10,000-file folder with its backup state against readdir and lstat.

#include "BenchMeasures.h"
#include "frontend/views/FileSystemList.h"
#include "frontend/views/SizeBuilder.h"
#include "frontend/window/QtPlatformSetup.h"
#include "runtime/SettingsLoader.h"
#include "support/TempDir.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Builds two sets of files once, a tree of many folders and one big flat folder, then times the
// program's code and a plain system equivalent on each. The tree goes through a polled background
// count and then through a child `find` whose output is parsed; the flat folder goes through the
// list view's listing and then through a bare directory read. The results must agree before a
// ratio means anything, so a difference in files or bytes marks the run as failed. The entry point
// sets up Qt and the settings before any benchmark runs.
extern char** environ;

namespace Velmora {
namespace {

using namespace Bench;

constexpr int FOLDERS = 1000;
constexpr int FILES_PER_FOLDER = 100;
constexpr int LISTED_FILES = 10000;

// The stream closes on return, so the full length is on disk before a walk looks at it. A length
// of 0 leaves an empty file.
void writeFile(const std::filesystem::path& path, size_t length) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(length, 'x');
}

// The bytes `find <root> -type f -printf '%s\n'` reports, summed.
uint64_t findSizes(const std::string& root, uint64_t& files) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    // argv needs writable char pointers, so the words live in local strings that outlast the spawn
    // call. The format holds a real newline character, which find prints as it stands.
    std::string find = "find", type = "-type", f = "f", printf = "-printf", format = "%s\n";
    std::string rootCopy = root;
    char* argv[] = {find.data(),   rootCopy.data(), type.data(), f.data(),
                    printf.data(), format.data(),   nullptr};
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "find", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop would never see end of file. If the
    // spawn failed, no writer is left and the loop ends at once with a total of 0.
    close(pipeEnds[1]);
    uint64_t total = 0, number = 0;
    files = 0;
    char buffer[65536];
    ssize_t got;
    // number and total live outside this loop because a read may end in the middle of a number:
    // "12" in one block and "3\n" in the next still add 123.
    while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                total += number;
                number = 0;
                ++files;
            } else {
                number = number * 10 + static_cast<uint64_t>(buffer[i] - '0');
            }
        }
    }
    close(pipeEnds[0]);
    // Waiting comes after the pipe is drained; a find blocked on a full pipe would never exit.
    if (spawned == 0)
        waitpid(child, nullptr, 0);
    return total;
}

// The folder read with readdir, each entry looked at with lstat.
size_t readdirLstat(const std::string& folder) {
    size_t entries = 0;
    if (DIR* listing = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            struct stat info;
            // A failed lstat leaves the entry out, so the caller's comparison with LISTED_FILES
            // notices it.
            if (lstat((folder + "/" + name).c_str(), &info) == 0)
                ++entries;
        }
        closedir(listing);
    }
    return entries;
}

// Tables that know nothing: the listing pays for its questions, not for a database.
class EmptyState : public Frontend::FileSystemListState {
public:
    bool getDirectory(const FilePath&, bool, DirectoryStatus::Status&) override { return false; }
    void getChildDirectoriesShallow(const FilePath&, bool, std::vector<DirectoryStatus::Status>&) override {}
    void getWatchedFilePathsInDirShallow(const FilePath&, bool, std::map<FilePath, BackedUpLevel>&) override {
    }
    int getFileStatus(const FilePath&) override { return 0; }
    bool isChosen(const FilePath&, bool) override { return true; }
};

void BM_ChooseBackups(benchmark::State& state) {
    Testing::TempDir dir;
    const std::filesystem::path tree = dir.path() / "tree";
    for (int folder = 0; folder < FOLDERS; ++folder) {
        const std::filesystem::path path = tree / ("folder" + std::to_string(folder));
        std::filesystem::create_directories(path);
        // Lengths run from 0 to 96 and vary between neighbours: folder 3, file 95 gets 98 % 97 = 1
        // byte. A wrong byte sum can thus show up even when the file count is right.
        for (int file = 0; file < FILES_PER_FOLDER; ++file)
            writeFile(path / ("file" + std::to_string(file) + ".dat"),
                      static_cast<size_t>((folder + file) % 97));
    }
    const std::filesystem::path big = dir.path() / "big";
    std::filesystem::create_directories(big);
    for (int file = 0; file < LISTED_FILES; ++file)
        writeFile(big / ("file" + std::to_string(file) + ".txt"), 1);

    for (auto _ : state) {
        BackupSets sets(nullptr);
        BackupSets::Changes changes = sets.makeChanges();
        changes.addDir(FilePath(tree.string()));
        Frontend::SizeBuilder counter;
        auto start = Clock::now();
        // The counter gets a raw pointer into changes, which is declared first and so destroyed
        // after the counter.
        counter.start(changes.copy.get());
        // The count is read only once it has stopped running. Polling can add about one sleep, 100
        // microseconds or a little more, to the measured time.
        while (counter.isRunning())
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        const double countRate = static_cast<double>(counter.reportedCount()) / seconds(start);

        uint64_t foundFiles = 0;
        start = Clock::now();
        const uint64_t foundBytes = findSizes(tree.string(), foundFiles);
        const double findRate = static_cast<double>(foundFiles) / seconds(start);
        // SkipWithError records the failure but does not leave the loop body, so the steps below
        // still run.
        if (counter.reportedCount() != foundFiles || counter.reportedSize() != foundBytes)
            state.SkipWithError("the count differs from find's");

        EmptyState tables;
        Frontend::FileSystemList list(Frontend::FileSystemList::BACKUPS_VIEW_ALL, false, &tables);
        start = Clock::now();
        const size_t listed = list.listFolderContents(FilePath(big.string())).size();
        const double listRate = static_cast<double>(listed) / seconds(start);
        start = Clock::now();
        const size_t read = readdirLstat(big.string());
        const double readRate = static_cast<double>(read) / seconds(start);
        if (listed != LISTED_FILES || read != LISTED_FILES)
            state.SkipWithError("the listing lost files");

        state.counters["count_files_per_s"] = countRate;
        state.counters["find_files_per_s"] = findRate;
        // Above 1 the program is the faster one: 100,000 files in 0.5 s against 0.25 s for find
        // gives 200,000 / 400,000 = 0.5.
        state.counters["count_ratio"] = countRate / findRate;
        state.counters["list_files_per_s"] = listRate;
        state.counters["readdir_files_per_s"] = readRate;
        state.counters["list_ratio"] = listRate / readRate;
        state.counters["peak_rss_mb"] = peakRssMb();
    }
}
// The counters are assigned, not summed, so they describe this single iteration. The time the
// library reports spans all four walks together; the rates come from the separate clocks.
BENCHMARK(BM_ChooseBackups)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
} // namespace Velmora

int main(int argc, char** argv) {
    // The listing asks the icon list for pictures, which needs an application; no display is used.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt picks its platform plugin while this object is constructed, so the variable has to be set
    // before it.
    QApplication application(argc, argv);
    Velmora::Settings::setDefaultSettings();
    Velmora::Frontend::setUpIconTheme();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
