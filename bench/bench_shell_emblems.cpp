// The file-manager extension's emblems: 10,000 items' update_file_info through the test harness
// (the built module, fake items, completions on the main context), each answered before the next
// is asked, as the file manager asks one item of a folder at a time; against the bare client's
// status loop over the same paths on the same server, in the same run. The server is the tests'
// stand-in that speaks the program's socket protocol.
//
// Counters: items_per_s (through the extension), raw_items_per_s (bare client) and ratio.

#include "BenchMeasures.h"
#include "corvane_shell_client.h"
#include "shell/NautilusHarness.h"
#include "shell/ShellProgram.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace Velmora;
using namespace Velmora::Bench;

constexpr int ITEMS = 10000;

void BM_ShellEmblems(benchmark::State& state) {
    Testing::TempDir runtime;
    Testing::TempDir config;
    Testing::TempDir files;
    setenv("XDG_RUNTIME_DIR", runtime.str().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    Testing::TestShellServer server(Testing::shellSocketPath(runtime.str()));
    std::vector<std::string> paths;
    for (int i = 0; i < ITEMS; ++i) {
        paths.push_back(files.str() + "/folder" + std::to_string(i / 100) + "/file" + std::to_string(i) +
                        ".dat");
        server.setStatus(paths.back(), i % 4);
    }
    Testing::LoadedExtension& extension = Testing::loadExtension(CORVANE_NAUTILUS_MODULE);
    std::vector<Testing::FakeItem> items;
    for (const std::string& path : paths)
        items.push_back(Testing::makeLocalItem(path));

    for (auto _ : state) {
        auto start = Clock::now();
        size_t emblems = 0;
        for (Testing::FakeItem& item : items) {
            NautilusOperationHandle* handle = nullptr;
            int before = item.completions();
            if (Testing::startUpdate(extension, item, &handle) == NAUTILUS_OPERATION_IN_PROGRESS)
                while (item.completions() == before)
                    g_main_context_iteration(nullptr, TRUE);
            emblems += item.emblems().size();
        }
        double rate = ITEMS / seconds(start);

        CorvaneShellClient* client = corvane_shell_client_new(nullptr);
        start = Clock::now();
        size_t managed = 0;
        for (const std::string& path : paths)
            managed += corvane_shell_client_path_status(client, path.c_str()) != 0;
        double rawRate = ITEMS / seconds(start);
        corvane_shell_client_free(client);

        if (emblems != size_t(ITEMS) * 3 / 4 || managed != emblems)
            state.SkipWithError("the states did not come back as served");
        state.counters["items_per_s"] = rate;
        state.counters["raw_items_per_s"] = rawRate;
        state.counters["ratio"] = rate / rawRate;
    }
    Testing::dropItems();
}
BENCHMARK(BM_ShellEmblems)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
