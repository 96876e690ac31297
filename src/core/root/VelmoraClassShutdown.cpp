#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/LocalService.h"
#include "backup/RemovableDriveEvents.h"
#include "database/Database.h"
#include "network/PingThread.h"
#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/DirectoryWatcher.h"
#include "platform/Lifecycle.h"
#include "platform/Logging.h"
#include "platform/Mutex.h"
#include "platform/Settings.h"
#include "platform/Thread.h"
#include "platform/Utilities.h"
#include "root/VelmoraClass.h"
#include "root/VelmoraClassShared.h"
#include "runtime/FileChangedCallback.h"
#include "runtime/ThreadPool.h"
#include "runtime/WorkManager.h"
#include "watch/FileWatcher.h"
#include "watch/Snapshotter.h"

#include <algorithm>

namespace Velmora {

void VelmoraClass::shutdown(bool causedByError, bool longWait) {
    if (shutDown)
        return;
    shutDown = true;
    LOG_DEBUG(3, "Shutting down Corvane");
    if (activityRegistered) {
        Platform::unregisterUserActivity();
        activityRegistered = false;
    }
    // No drive report from now on: one would schedule pings and ask the user.
    if (driveEvents)
        driveEvents->stop();
    if (database)
        LOG_DEBUG(3, "Database info: " + database->getUsageInfo());
    const TimeStamp start = Platform::getCurrentTime();
    // No work is handed out from now on and the running ones are interrupted, before the threads
    // are told to end: a work given to a pooled thread that already ended would never run nor be
    // freed.
    if (workManager)
        workManager->pauseAndWaitForAllWork(true, longWait ? 30000 : 5000, nullptr);
    // No ping asked for from now on and no new round: the pings running are registered threads and
    // end with the others.
    if (pingThread)
        pingThread->stop();
    Thread::prepareCleanShutDown();
    logStep("Removing UPNP mapping...");
    if (backupManager)
        backupManager->eraseUPnPPortMapping();
    logStep("Done Removing UPNP mapping");
    if (tcpRemoteBackupServer)
        tcpRemoteBackupServer->shutdown();
    if (localService)
        localService->stop();
    if (rdhpServer)
        rdhpServer->shutdown();
    if (rdhpClient)
        rdhpClient->stop();
    logStep("Cleaning up sockets...");
    if (threadPool)
        threadPool->removeAllItems(-1);
    Platform::shutdownNetworking();
    logStep("Done cleaning up sockets");
    const int64_t total = longWait ? 60000 : 10000;
    const int64_t spent = Platform::getCurrentTime().getAbsDifferenceMs(start);
    const uint32_t budget = static_cast<uint32_t>(std::max<int64_t>(0, total - spent));
    logStep("Beginning cleanShutdown");
    const bool killed = Thread::cleanShutdown(budget);
    logStep(std::string("CleanShutdown done: killed threads = ") + (killed ? "true" : "false"));
    if (!killed) {
        if (!Platform::isDirectoryWatcherFinished())
            Platform::stopDirectoryWatcher();
        // Its work is taken off while the archive still knows it: the work manager deletes all
        // work below.
        if (archiver)
            archiver->stopThread();
        if (database) {
            logStep("Shutting down filewatcher");
            if (fileWatcher) {
                fileWatcher->stopHandlePendingScanDirSnapshotsWorker(0);
                if (Snapshotter* snapshotter = fileWatcher->getOwnSnapshotter())
                    snapshotter->flushPendingOnShutdown();
            }
            logStep("Done Shutting down filewatcher");
        }
        logStep("Shutting down ENet...");
        releaseENetLibrary();
        logStep("Done shutting down ENEt");
    } else {
        LOG_WARNING("Had to kill threads");
        Platform::setMutexesDisabled(true);
        threadsKilled = true;
        causedByError = true;
    }
    logStep("Serialising data...");
    saveUser(USER_FILEPATH);
    saveData(DATA_FILEPATH);
    logStep("Done serialising data...");
    if (!killed && database) {
        stopPenTesting();
        if (workManager)
            workManager->destroyAllWork();
        database->close();
    }
    if (!causedByError) {
        createFlagFile(CLEANSHUTDOWN_FLAG_FILE);
        tryDeleteFile(CHECK_RUN_LAST_TIME);
    }
    logStep("Cleaning up temp files");
    clearTempFolder();
    logStep("Done cleaning up temp files");
    // Nothing tells the front end of a change from now on, even a killed thread that still runs.
    if (fileChangedCallBack && Velmora::getFileChangedCallBack() == fileChangedCallBack)
        setFileChangedCallBack(nullptr);
    logStep("Shutdown complete");
    closeLogFile();
}

} // namespace Velmora
