// A program that ends in the fatal-error routine the way the desktop program does, for the tests
// that need a process to end: it answers the crash report form itself (Send and Restart as the
// arguments say) and prints how many forms it saw before the process ends.
//
//   fatal_child <folder> <mode> [restart] [send]
//   modes: core (the core's error-and-quit request), exception (a caught exception),
//          twothreads (two threads failing at once), biglog (a 30 MiB log),
//          rotatedlog (a log that went on in new files)

#include "frontend/window/ErrorReport.h"
#include "frontend/window/ExceptionHandler.h"
#include "frontend/window/WindowsInterface.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Logging.h"
#include "platform/Settings.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Velmora;
using namespace Velmora::Frontend;

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string folder = argv[1];
    const std::string mode = argv[2];
    const bool restart = argc > 3 && std::string(argv[3]) == "restart";
    const bool send = argc > 4 && std::string(argv[4]) == "send";
    // A restarted run records its arguments and ends.
    const std::string runs = folder + "/runs.txt";
    const bool restarted = std::ifstream(runs).good();
    {
        std::ofstream out(runs, std::ios::app);
        for (int i = 1; i < argc; ++i)
            out << argv[i] << (i + 1 < argc ? " " : "\n");
    }
    if (restarted)
        return 0;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    WindowsInterfaceHelper::init(nullptr, nullptr, false, false);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    ExceptionHandler::setRestartArguments(arguments);
    static std::atomic<int> forms{0};
    ExceptionHandler::setEndProcess([](int code) {
        std::printf("forms=%d\n", forms.load());
        std::fflush(stdout);
        ::_exit(code);
    });
    // The form is answered as soon as it shows.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* form = qobject_cast<ErrorReport*>(widget);
            if (!form || !form->isVisible() || form->property("answered").toBool())
                continue;
            form->setProperty("answered", true);
            ++forms;
            form->restartCheckBox()->setChecked(restart);
            form->sendCheckBox()->setChecked(send);
            form->okButton()->click();
        }
    });
    answer.start(5);
    LOGS_DIR = FilePath(folder);
    LOG_FILE = FilePath(folder + "/run.log");
    DEBUG_LEVEL = 4;
    openLogFile();
    {
        std::ofstream log(folder + "/run.log", std::ios::binary | std::ios::app);
        if (mode == "biglog") {
            std::string block(1024 * 1024, 'x');
            for (int i = 0; i < 30; ++i) {
                block[0] = static_cast<char>(1 + i);
                log << block;
            }
        } else {
            log << "the run's log\n";
        }
    }
    if (mode == "rotatedlog") {
        LOG_FILE_MAX_BYTES = 65536;
        LOGS_MAX_TOTAL_BYTES = 200000;
        DELETE_LOG_FILES = true;
        for (int i = 0; i < 2000; ++i)
            LOG_WARNING("numbered line " + std::to_string(i));
    }
    QTimer::singleShot(0, [&] {
        if (mode == "core") {
            WindowsInterface ui;
            ui.showErrorMessageAndQuit("Store.cpp", 42, "the store is broken");
        } else if (mode == "twothreads") {
            std::thread first([] { ExceptionHandler::fatalError("first thread", Exception("one")); });
            std::thread second([] { ExceptionHandler::fatalError("second thread", Exception("two")); });
            first.detach();
            second.detach();
        } else {
            try {
                THROW_EXCEPTION(Exception("Dummy Exception"));
            } catch (ExceptionWithLine& e) {
                ExceptionHandler::fatalError("Caught error in the test", e);
            }
        }
    });
    return QApplication::exec();
}
