#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/UserInterface.h"
#include "network/BuddyProtocolServer.h"
#include "network/BuddyPushConnections.h"
#include "network/BuddyWiring.h"
#include "network/HoldingPens.h"
#include "network/PingThread.h"
#include "network/RDHPServer.h"
#include "network/RDHPSocket.h"
#include "network/TCPRemoteBackupServer.h"
#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "root/VelmoraClass.h"
#include "root/VelmoraClassShared.h"
#include "runtime/WorkManager.h"
#include "supernode/PushConnections.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "supernode/SuperNode.h"
#include "supernode/User.h"

namespace Velmora {

namespace {
// How far up a new installation looks for free ports before it leaves the choice to the user.
constexpr uint32_t PORT_MOVES_FOR_NEW_INSTALLATION = 100;
} // namespace

void VelmoraClass::createSocketServers() {
    logStep("BEGIN creating socket servers");
    // A server whose port is taken is reported to the user and stays null; null servers are not
    // started.
    serverPorts = std::make_unique<UserServerPorts>(*globalUser);
    buddyServerAccount = std::make_unique<UserBuddyServerAccount>(*globalUser);
    proxyPen = std::make_unique<ProxyConnectsHoldingPen>();
    proxyHostAccount = std::make_unique<UserProxyHostAccount>(*globalUser);
    proxyHostMeter = std::make_unique<BandwidthMeasure>(&globalUser->getProxyHostLimits(),
                                                        &globalUser->getProxyHostLimits());
    proxyStatusReports = std::make_unique<AccountRequestsProxyStatusReports>();
    proxyRelay = std::make_unique<ProxyConnectRelay>(*globalUser, *proxyPen, *proxyHostAccount,
                                                     *proxyHostMeter, proxyStatusReports.get());
    BuddyProtocolServer::Services serving;
    serving.account = buddyServerAccount.get();
    serving.archive = archiver;
    serving.locations = &backupManager->getCollection();
    serving.reversePen = reversePen.get();
    serving.proxyHost = proxyRelay.get();
    likelyBuddies = std::make_shared<LikelyBuddies>(buddyRecordAddresses(backupManager->getCollection()));
    // A new installation still on the default ports moves a server whose port is taken to the
    // next free one and keeps it: every installation of one computer starts on the same defaults
    // (the RDHP ones come from the machine's address), so the second would otherwise clash on each
    // of them in turn. Its first handshake tells the central server the ports it took. A guest
    // start is not an installation: a port taken there means another copy runs, as it is told.
    const bool movesOffTakenDefaults = newUserCreated && !initArgs.guestMode;
    const bool newOnDefaultTCPPort =
        movesOffTakenDefaults && globalUser->port == static_cast<uint32_t>(TCP_DEFAULT_SERVER_PORT);
    const bool newOnDefaultRDHPPorts = movesOffTakenDefaults && globalUser->autogenerateRDHPPorts;
    portsChosenAtStart = false;
    // Later, a taken port is the user's to settle in the binding-error dialog; a server is made
    // again for as long as the user changes the ports there.
    auto tellTaken = [](CannotBindToPortException& e, BindFailureType type) {
        return userInterface && userInterface->bindingError(static_cast<int>(e.port), type);
    };
    BuddyTCPServer* tcpServer = nullptr;
    for (uint32_t moves = 0;;) {
        try {
            auto server = std::make_unique<BuddyTCPServer>(globalUser, *serverPorts, serving);
            server->getProtocol().setGuestMode(initArgs.guestMode);
            server->setLikelyBuddies(likelyBuddies);
            tcpServer = server.get();
            tcpRemoteBackupServer = server.release();
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the TCP server's port", e);
            globalUser->clearFailedTCPPorts();
            if (newOnDefaultTCPPort && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                ++moves;
                globalUser->port += 1;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's TCP port " + std::to_string(e.port) + " is taken: trying " +
                            std::to_string(globalUser->port));
                continue;
            }
            if (!tellTaken(e, BIND_TCP_SERVER))
                break;
        }
    }
    pingThread = std::make_unique<PingThread>(backupManager->getCollection(), threadPool.get());
    for (uint32_t moves = 0;;) {
        try {
            rdhpServer = std::make_unique<RDHPBackupServer>(globalUser, globalUser->getBindAddress(),
                                                            static_cast<uint32_t>(globalUser->rdhpServerPort),
                                                            serving);
            rdhpServer->getProtocol().setGuestMode(initArgs.guestMode);
            rdhpServer->setLikelyBuddies(likelyBuddies);
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the RDHP server's port", e);
            if (newOnDefaultRDHPPorts && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                // Two up, so that the client's and the server's ports keep apart; the ports chosen
                // stay, instead of the derived ones again at the next start.
                ++moves;
                globalUser->autogenerateRDHPPorts = false;
                globalUser->rdhpServerPort += 2;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's RDHP server port " + std::to_string(e.port) +
                            " is taken: trying " + std::to_string(globalUser->rdhpServerPort));
                continue;
            }
            if (!tellTaken(e, BIND_RDHP_SERVER))
                break;
            if (globalUser->autogenerateRDHPPorts)
                globalUser->generateRDHPPorts();
        }
    }
    if (superNode)
        rdhpPunch = std::make_unique<SuperNodeRDHPPunch>(*superNode, backupManager->getCollection());
    for (uint32_t moves = 0;;) {
        try {
            rdhpClient = std::make_unique<RDHPClient>(static_cast<uint32_t>(globalUser->rdhpClientPort),
                                                      rdhpPunch.get());
            rdhpSockets->setClient(rdhpClient.get());
            break;
        } catch (CannotBindToPortException& e) {
            LOG_WARNING_EX("Can't bind the RDHP client's port", e);
            if (newOnDefaultRDHPPorts && moves < PORT_MOVES_FOR_NEW_INSTALLATION) {
                ++moves;
                globalUser->autogenerateRDHPPorts = false;
                globalUser->rdhpClientPort += 2;
                portsChosenAtStart = true;
                LOG_WARNING("A new installation's RDHP client port " + std::to_string(e.port) +
                            " is taken: trying " + std::to_string(globalUser->rdhpClientPort));
                continue;
            }
            if (!tellTaken(e, BIND_RDHP_CLIENT))
                break;
            if (globalUser->autogenerateRDHPPorts)
                globalUser->generateRDHPPorts();
        }
    }
    if (portsChosenAtStart) {
        LOG_WARNING("A new installation took the ports TCP " + std::to_string(globalUser->port) + ", UDP " +
                    std::to_string(globalUser->rdhpClientPort) + " (RDHP client) and " +
                    std::to_string(globalUser->rdhpServerPort) + " (RDHP server) as its defaults were taken");
        // Kept at once: the next start binds the same ports.
        try {
            saveUser(USER_FILEPATH);
        } catch (Exception& e) {
            LOG_WARNING_EX("Couldn't save the ports chosen", e);
        }
    }
    rdhpRegistrations = std::make_unique<RDHPHostRegistrations>(rdhpClient.get(), rdhpServer.get());
    setRDHPRegistrationPackets(rdhpRegistrations.get());
    BuddyPushConnections::Parts parts;
    parts.user = globalUser;
    parts.account = buddyServerAccount.get();
    parts.tcpServer = tcpServer;
    parts.rdhpServer = rdhpServer.get();
    parts.proxyPen = proxyPen.get();
    parts.connect.broker = peerBrokering.get();
    parts.connect.work = workManager.get();
    pushConnections = std::make_unique<BuddyPushConnections>(parts);
    setPushConnections(pushConnections.get());
    // Unclaimed reverse connections and relay announcements go within a minute.
    reversePen->startBackgroundTesting(workManager.get(), 30000);
    proxyPen->getItems().startBackgroundTesting(workManager.get(), 30000);
    logStep("FINISH creating socket servers");
}

void VelmoraClass::stopPenTesting() {
    if (reversePen)
        reversePen->stopBackgroundTesting();
    if (proxyPen)
        proxyPen->getItems().stopBackgroundTesting();
}

} // namespace Velmora
