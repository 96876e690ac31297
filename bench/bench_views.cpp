// The views' work on the window thread: listing a folder of 10,000 watched files into the backups
// view, and a refresh of the home panel for 1,000,000 watched files with its list of files in need
// of backup. The core's answers are prepared beforehand, so the times are those of the window
// thread alone (the core's own queries are measured by bench_watched_files). Target: under 200 ms
// each.

#include "frontend/views/BackupsView.h"
#include "frontend/views/HomePanel.h"
#include "frontend/views/SystemIconList.h"
#include "frontend/window/QtPlatformSetup.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace Velmora;
using namespace Velmora::Frontend;

QApplication& application() {
    static int argc = 1;
    static char name[] = "bench_views";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto made = std::make_unique<QApplication>(argc, argv);
        setUpIconTheme();
        return made;
    }();
    return *app;
}

class PreparedListing : public BackupsListing {
public:
    explicit PreparedListing(int files) {
        SystemIconList& icons = SystemIconList::get_Instance();
        const char* extensions[] = {".txt", ".pdf", ".odt", ".jpg", ".png", ".mp3", ".c", ""};
        for (const wchar_t* folder : {L"/data/one", L"/data/two"}) {
            std::vector<BackupsViewItem>& items = folders[folder];
            for (int i = 0; i < files; ++i) {
                BackupsViewItem item;
                const std::string name = "file" + std::to_string(i) + extensions[i % 8];
                item.name = QString::fromStdString(name);
                item.path = FilePath(folder) / FilePath(name);
                item.iconIndex = icons.getIconIndex(item.name);
                item.isBackedUp = true;
                item.containsBackups = i % 3 != 0;
                item.backupLevel = static_cast<BackedUpLevel>(i % 3);
                items.push_back(item);
            }
        }
    }
    std::vector<BackupsViewItem> listFolderContents(const FilePath& folder, bool foldersOnly) override {
        if (foldersOnly)
            return {};
        auto found = folders.find(folder);
        return found == folders.end() ? std::vector<BackupsViewItem>{} : found->second;
    }
    bool getDirStatus(const FilePath&, FolderBackupCounts&) override { return false; }

    std::map<FilePath, std::vector<BackupsViewItem>> folders;
};

void BM_BackupsViewListsAFolderOf10000Files(benchmark::State& state) {
    application();
    PreparedListing listing(10000);
    BackupsViewActions actions;
    BackupsView view(&listing, &actions, false, 2);
    view.setIconsView(false);
    view.resize(1000, 700);
    view.show();
    bool first = true;
    for (auto _ : state) {
        view.navigate(first ? L"/data/one" : L"/data/two", true, true, false);
        first = !first;
        QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BackupsViewListsAFolderOf10000Files)->Unit(benchmark::kMillisecond);

class MillionFiles : public HomeStatusSource {
public:
    HomeFacts read() override {
        HomeFacts facts;
        facts.anythingChosen = true;
        facts.anyBackupableLocation = true;
        facts.filesWatched = 1000000;
        facts.filesMinimallyBackedUp = 999000;
        facts.filesFullyBackedUp = 600000;
        facts.availableLocations = 1;
        facts.backupAllowance = 1ULL << 40;
        facts.dataAtLocations = 1ULL << 39;
        facts.sharedSpace = 1ULL << 40;
        facts.spaceUsedByBuddies = 1ULL << 38;
        return facts;
    }
    std::vector<FilePath> filesNotBackedUp(int limit) override {
        // The first hundred of the thousand waiting files, shifting by one each refresh so that
        // rows come and go as they do while a backup runs.
        std::vector<FilePath> paths;
        for (int i = 0; i < limit; ++i)
            paths.emplace_back(L"/home/me/waiting/file" + std::to_wstring(offset + i) + L".txt");
        ++offset;
        return paths;
    }
    int offset = 0;
};

void BM_HomePanelRefreshWithAMillionWatchedFiles(benchmark::State& state) {
    application();
    MillionFiles source;
    HomePanel panel(&source);
    panel.resize(800, 600);
    panel.show();
    panel.setBackupsBoxExpanded(true);
    for (auto _ : state) {
        panel.refreshData(true);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_HomePanelRefreshWithAMillionWatchedFiles)->Unit(benchmark::kMillisecond);

} // namespace
