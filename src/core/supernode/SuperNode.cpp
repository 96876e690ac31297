/*
 * Makes the client's calls to the central web service and turns their failures into exceptions. A
 * typical method fills a request with the user's id and hashed password and hands it to perform,
 * which copies the set-up proxy, prepares the copy, makes the call, checks for faults and lets the
 * method convert the reply. Replies may point into memory of that copy, so conversion has to take
 * its own copies before perform returns. Results usually go into locals first, so a call that
 * throws leaves the caller's variables alone. A protocol mismatch or a blocked account ends the
 * process.
 */
#include "supernode/SuperNode.h"

#include "platform/Constants.h"
#include "platform/Exceptions.h"
#include "platform/Logging.h"
#include "platform/Settings.h"
#include "platform/Sockets.h"
#include "platform/TextConversion.h"
#include "platform/Threads.h"
#include "runtime/RootObjectRequests.h"
#include "runtime/WorkManager.h"
#include "streams/crypto/Base64.h"
#include "streams/crypto/RNGPool.h"
#include "supernode/AccountRequests.h"
#include "supernode/LocalAddresses.h"
#include "supernode/RDHPRegistrationPackets.h"
#include "supernode/ReceivedDataAccount.h"
#include "supernode/SuperNodePush.h"
#include "supernode/User.h"
#include "webservices/CorvaneSOAPProxy.h"

#include <cstring>

namespace Velmora {

namespace {

// Cuts blanks at both ends and keeps those inside. For " a b\n" first is 1 and last is 3, so three
// characters from index 1 remain: "a b". A text of blanks only gives an empty one.
std::string trimBlanks(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return "";
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Tells the user, stops the core and ends the process with code 0. The two steps have separate try
// blocks, so a message that fails does not prevent the shutdown, and neither failure prevents the
// exit.
[[noreturn]] void protocolMismatch() {
    LOG_DEBUG(2, "Caught different protocol version from SuperNode - exiting now");
    if (RootObjectRequests* root = getRootObjectRequests()) {
        try {
            root->needLatestVersionMessage();
        } catch (const std::exception&) {
        }
        try {
            root->shutdown();
        } catch (const std::exception&) {
        }
    }
    endProcessWithCode(0);
}

// Asks the account for the one key named by `wanted`, so that the reply carries no other.
void askForOnly(cv__RecoverKeysType& request, bool cv__RecoverKeysType::*wanted) {
    // All seven flags are written, so nothing depends on the defaults of the request type and only
    // the flag named by the member pointer ends up set.
    request.publicKey = request.filenameKey = request.fileKey = request.privateKey = request.email = false;
    request.chatKey = request.webStoreKey = false;
    request.*wanted = true;
}

} // namespace

// The fault is written as a C string into a fixed buffer of 64 KiB, so a longer description is
// cut. The resize then drops the unused zeros behind the text.
std::string soapFaultToString(struct soap* engine) {
    std::string buffer(65536, '\0');
    soap_sprint_fault(engine, buffer.data(), buffer.size());
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Sorts failures for the callers: a NetworkException means the connection or the HTTP exchange
// failed, a plain Exception means anything else. A code of 503, for instance, lies within 400 to
// 599 and becomes a NetworkException. Returns only for SOAP_OK.
void checkWebServiceResult(struct soap* engine, int code) {
    if (code == SOAP_OK)
        return;
    const std::string text = soapFaultToString(engine);
    if (code == SOAP_TCP_ERROR || code == SOAP_EOF || (code >= 400 && code <= 599))
        THROW_EXCEPTION(NetworkException("Connection error occurred in webservice: " + text));
    // A TLS failure while the connection opens (the peer's certificate refused, no TLS at all):
    // older runtimes name tcp_connect, this one reports the failed handshake.
    if (code == SOAP_SSL_ERROR && (text.find("tcp_connect") != std::string::npos ||
                                   text.find("SSL/TLS handshake failed") != std::string::npos))
        THROW_EXCEPTION(NetworkException("Connection error occurred in webservice: " + text));
    THROW_EXCEPTION(
        Exception("Unknown error occurred in webservice: code = " + std::to_string(code) + ": " + text));
}

SuperNode::SuperNode(User& owner) : SuperNode(owner, Options{}) {}

// The push handler receives a reference to this object while proxy is still null, so its
// constructor must not make a call through it: perform copies *proxy.
SuperNode::SuperNode(User& owner, Options chosen) : user(owner), options(chosen) {
    pushResponse = std::make_unique<SuperNodePushResponse>(*this, user);
    proxy = std::make_unique<CorvaneSOAPProxy>();
    setupSSL();
}

SuperNode::~SuperNode() = default;

// The TLS set-up runs even when plain HTTP to loopback is chosen, so its failure makes the
// constructor throw in both modes.
void SuperNode::setupSSL() {
    if (options.plainHttpToLoopback)
        proxy->allowPlainHttpToLoopback();
    if (proxy->setUpTlsClient(SSL_CERT_PEM_FILE.toUTF8()) != SOAP_OK)
        THROW_EXCEPTION(NetworkException("Failed to set SSL settings: " + soapFaultToString(proxy.get())));
}

// Kept apart from the constructor, so the owner decides when the recurring checks begin.
void SuperNode::startPushChecks() {
    pushResponse->startWork();
}

std::string SuperNode::getEndpoint() const {
    // The address is appended as it stands, so SUPERNODE_ADDRESS must carry no scheme of its own.
    return std::string(options.plainHttpToLoopback ? "http://" : "https://") + SUPERNODE_ADDRESS;
}

// Gets one engine ready for one call. The settings are read anew each time, so a changed HTTP
// proxy applies from the next call on.
void SuperNode::prepareCall(CorvaneSOAPProxy& call) {
    const std::string endpoint = getEndpoint();
    // Must come before the soap_strdup below, because soap_end frees the memory the engine
    // manages, and that would include the proxy's host name.
    soap_end(&call);
    call.setEndpoint(endpoint);
    // gSOAP takes a positive value as seconds. With a time-out of 30, each single wait gets 30
    // seconds and the whole call, limited below, gets 60.
    call.send_timeout = SUPERNODE_TIMEOUT;
    call.recv_timeout = SUPERNODE_TIMEOUT;
    // The time-outs bound each wait, so a server that trickles its reply would hold the call for
    // as long as it liked: the whole call (connection, request and reply) gets the time of one
    // send and one receive.
    call.setCallTimeLimit(SUPERNODE_TIMEOUT > 0
                              ? std::chrono::seconds(2 * static_cast<int64_t>(SUPERNODE_TIMEOUT))
                              : std::chrono::seconds(0));
    // With this flag gSOAP passes 8-bit strings through as UTF-8 in both directions; without it,
    // it would convert characters outside ASCII.
    soap_set_imode(&call, SOAP_C_UTFSTRING);
    soap_set_omode(&call, SOAP_C_UTFSTRING);
    std::string host;
    int port = 0;
    if (user.getHttpProxy(endpoint, host, port)) {
        // The host name is copied into the engine's memory because the local string ends with this
        // method, while the engine reads the pointer later, when it connects.
        call.proxy_host = soap_strdup(&call, host.c_str());
        call.proxy_port = port;
    } else {
        // Cleared explicitly, so that no proxy setting carried over from the copied engine takes
        // effect.
        call.proxy_host = nullptr;
        call.proxy_port = 0;
    }
}

// A template because it relies only on the field names id and password of the request types. The
// credentials are read for each request, so a changed password is used from the next call on.
template <class Request> void SuperNode::setAuthentication(Request& request) {
    request.id = user.getUniqueID().toString();
    request.password = user.getHashedPassword();
}

// Translates the outcome of a call into the exceptions that callers tell apart. The typed fault
// details are looked at before the general kind of fault, so a refused login is reported as such
// even when it arrives as a server fault.
void SuperNode::checkFault(CorvaneSOAPProxy& call, int code) {
    if (code == SOAP_OK)
        return;
    // For a code that is not a SOAP fault this call throws, since SOAP_OK was ruled out above. The
    // lines below therefore deal with real faults only.
    if (code != SOAP_CLI_FAULT && code != SOAP_SVR_FAULT && code != SOAP_FAULT)
        checkWebServiceResult(&call, code);
    if (!call.fault)
        THROW_EXCEPTION(Exception("Assertion failed."));
    const std::string text = soapFaultToString(&call);
    // SOAP 1.2 (version 2) and SOAP 1.1 keep the detail in different fields of the fault. The
    // detail is optional in both, hence the null check.
    SOAP_ENV__Detail* detail = call.version == 2 ? call.fault->SOAP_ENV__Detail : call.fault->detail;
    if (detail) {
        if (detail->cv__InvalidUserIDFault) {
            UnknownLoginException refused(detail->cv__InvalidUserIDFault->id);
            THROW_EXCEPTION(refused);
        }
        if (detail->cv__AuthenticationFailedFault)
            THROW_EXCEPTION(SignatureFailedException("SuperNode reported authentication failure:" + text));
        // Does not return: the process ends here.
        if (detail->cv__ProtocolMismatchFault)
            protocolMismatch();
        if (detail->cv__InvalidArgumentFault)
            THROW_EXCEPTION(InvalidArgException("InvalidArgException from SN webservice"));
    }
    // A server fault without a known detail counts as a network failure, so callers handle it like
    // an unreachable server. The remaining faults become a general Exception.
    if (code == SOAP_SVR_FAULT) {
        LOG_WARNING("SuperNode server fault occurred: " + text);
        THROW_EXCEPTION(NetworkException("SuperNode server fault occurred: " + text));
    }
    THROW_EXCEPTION(Exception("Unknown fault type error occurred in webservice: " + text));
}

// The frame for the web service calls. The call function receives the prepared engine and returns
// the gSOAP code; the convert function runs only when no fault was found.
template <class Call, class Convert> void SuperNode::perform(Call&& call, Convert&& convert) {
    // Each call works on its own copy, so calls do not share buffers, time limits or fault state
    // with each other or with proxy.
    CorvaneSOAPProxy engine(*proxy);
    prepareCall(engine);
    const int status = engine.statusOfCall(call(engine));
    checkFault(engine, status);
    // The engine ends with this method and takes the memory it manages along, so convert must copy
    // whatever it wants to keep.
    convert(engine);
}

// The common case: an authenticated request, its reply converted by the given function.
#define SUPERNODE_CALL(Operation, request, response, convert)                                                \
    perform([&](CorvaneSOAPProxy& engine) { return engine.Operation(&(request), (response)); },              \
            [&](CorvaneSOAPProxy&) { convert; })

// Registers the user record as a new account. The record must hold its e-mail address and, when
// sendPassword is set, the password itself; otherwise an exception is thrown before anything is
// sent.
void SuperNode::createUser(bool sendPassword) {
    std::string filenameKeyEnc, fileKeyEnc, privateKeyEnc;
    const std::string hashed = user.getHashedPassword();
    user.getEncryptedKeys(filenameKeyEnc, fileKeyEnc, privateKeyEnc);
    if (user.getEmail().empty())
        THROW_EXCEPTION(Exception("Assertion failed."));
    cv__CreateNewUserType request;
    request.id = user.getUniqueID().toString();
    request.publicKey = user.getPublicKey();
    request.hashedPassword = hashed;
    request.filenameKeyEnc = filenameKeyEnc;
    request.fileKeyEnc = fileKeyEnc;
    request.privateKeyEnc = privateKeyEnc;
    request.email = user.getEmail();
    // Declared outside the if because the request stores only a pointer to it, which must stay
    // valid until the call is done. Without sendPassword no pointer is set here.
    std::string plain;
    if (sendPassword) {
        if (user.getPassword().empty())
            THROW_EXCEPTION(Exception("Assertion failed."));
        plain = Cryptography::base64Encode(Platform::toUTF8(user.getPassword()));
        request.password = &plain;
    }
    cv__CreateNewUserResponseType response;
    // Nothing of the reply is needed, so the conversion is empty; a refusal still arrives as an
    // exception from checkFault.
    SUPERNODE_CALL(CreateNewUser, request, response, (void)0);
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: user creation complete");
}

// Reports this computer's addresses, versions and free space to the server, then stores the public
// address and the account status from the reply. Ends the process when the account is blocked.
void SuperNode::logon() {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Attempting to register self");
    cv__LogonType request;
    setAuthentication(request);
    AddressEntries addresses;
    // A port 0 is no address a buddy can use: the port the system picked for it, if any, instead.
    const std::vector<uint32_t> ports = user.getAdvertisedTCPPorts();
    // Each address is paired with the full list of ports: two addresses and two ports give two
    // entries of two ports each. Without a port the list stays empty, as an address alone cannot
    // be connected to.
    if (!ports.empty())
        for (const std::string& address : getAdvertisedLocalAddresses())
            addresses.push_back(AddressEntry{address, ports});
    request.privateAddress = serialiseAddressesAndPorts(addresses);
    request.connectType = static_cast<unsigned short>(user.getConnectType());
    request.softwareVersion = SOFTWARE_VERSION;
    request.protocolVersion = PROTOCOL_VERSION;
    if (ReceivedDataAccount* archive = getReceivedDataAccount()) {
        // The archive counts in bytes, the request in MiB. The divisions round down, so 5767168
        // bytes (5.5 MiB) are reported as 5.
        request.freeSharedSpace = static_cast<unsigned int>(archive->getRemainingSharedSpace() / 1024 / 1024);
        request.freeBackupAllowance =
            static_cast<unsigned int>(archive->getRemainingBackupAllowance() / 1024 / 1024);
    } else {
        request.freeSharedSpace = 0;
        request.freeBackupAllowance = 0;
    }
    request.totalSharedSpace = user.getTotalSharedSpace();
    request.totalBackupAllowance = user.getTotalBackupAllowance();
    request.spareField1 = user.getSpareField1();
    request.spareField2 = user.getSpareField2();
    cv__LogonResponseType response;
    std::string publicAddress;
    unsigned short status = 0;
    // The outer parentheses are needed: without them the preprocessor would take the comma between
    // the two assignments as the start of another macro argument. Braces do not protect a comma in
    // this way, which also matters for the block conversions in other methods.
    SUPERNODE_CALL(Logon, request, response,
                   (publicAddress = response.publicAddress, status = response.accountStatus));
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Got our public address: " + publicAddress);
    // The user record is changed only from here on, so a logon that throws leaves the former
    // address and status in place.
    user.setPublicAddress(publicAddress);
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Registration complete - I am disconnecting from supernode");
    user.setAccountStatus(status);
    // The status is stored in the record before this check, so it can already be read there while
    // the warning and the shutdown run.
    if (status == 2) {
        // A blocked account: the user is told, the core stops in order, and nothing is saved.
        LOG_ERROR("SuperNode reports that this account is blocked - exiting now");
        if (RootObjectRequests* root = getRootObjectRequests()) {
            try {
                root->blockedAccountWarning();
            } catch (const std::exception&) {
            }
            try {
                root->shutdown();
            } catch (const std::exception&) {
            }
        }
        // Reached even when the warning or the shutdown threw. The code 1 differs from the 0 used
        // for a protocol mismatch.
        endProcessWithCode(1);
    }
}

// Goes through the Logon operation with a dummy address and no space to offer or use. Unlike
// logon(), it ignores the reply, so neither the public address nor the account status of the user
// record changes.
void SuperNode::indicateUninstalled() {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: indicateUninstalled()");
    cv__LogonType request;
    setAuthentication(request);
    request.privateAddress = DUMMY_ADDRESS;
    request.connectType = static_cast<unsigned short>(user.getConnectType());
    request.softwareVersion = SOFTWARE_VERSION;
    request.protocolVersion = PROTOCOL_VERSION;
    request.freeSharedSpace = 0;
    request.totalSharedSpace = 0;
    request.freeBackupAllowance = 0;
    request.totalBackupAllowance = 0;
    request.spareField1 = user.getSpareField1();
    request.spareField2 = user.getSpareField2();
    cv__LogonResponseType response;
    SUPERNODE_CALL(Logon, request, response, (void)0);
}

// Sends no credentials, only the id or e-mail address. False means the server answered that it
// found no account; a failure to ask throws.
bool SuperNode::passwordReminder(const std::string& idOrEmail) {
    cv__PasswordReminderType request;
    request.idOrEmail = idOrEmail;
    cv__PasswordReminderResponseType response;
    bool found = false;
    SUPERNODE_CALL(PasswordReminder, request, response, found = response.accountFound);
    return found;
}

// With a null newEmail the request carries no e-mail address, only the credentials.
void SuperNode::changeDetails(const std::string* newEmail) {
    cv__ChangeDetailsType request;
    setAuthentication(request);
    // Has to outlive the call, because the request points to it.
    std::string email;
    if (newEmail) {
        email = *newEmail;
        request.email = &email;
    }
    cv__ChangeDetailsResponseType response;
    SUPERNODE_CALL(ChangeDetails, request, response, (void)0);
}

// The user record must already hold the new password when this is called: the new hash is read
// from the record, while the old hash, passed in, authenticates the request.
void SuperNode::changePassword(const std::string& oldHashedPassword, bool sendPassword) {
    cv__ChangePasswordType request;
    // setAuthentication would not do here, as it would send the new hash, which the server does
    // not know yet.
    request.id = user.getUniqueID().toString();
    request.password = oldHashedPassword;
    request.newPassword = user.getHashedPassword();
    user.getEncryptedKeys(request.newFilenameKeyEnc, request.newFileKeyEnc, request.newPrivateKeyEnc);
    std::string plain;
    if (sendPassword) {
        plain = Cryptography::base64Encode(Platform::toUTF8(user.getPassword()));
        request.newActualPassword = &plain;
    }
    cv__ChangePasswordResponseType response;
    SUPERNODE_CALL(ChangePassword, request, response, (void)0);
}

// Asks for five items at once and insists on all of them. A reply that lacks one throws inside the
// conversion, before the user record is touched.
void SuperNode::recoverKeys() {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Attempting to register self");
    cv__RecoverKeysType request;
    setAuthentication(request);
    request.publicKey = request.filenameKey = request.fileKey = request.privateKey = request.email = true;
    request.chatKey = request.webStoreKey = false;
    cv__RecoverKeysResponseType response;
    std::string publicKey, filenameKey, fileKey, privateKey, email;
    SUPERNODE_CALL(RecoverKeys, request, response, {
        if (!response.fileKey || !response.filenameKey || !response.privateKey || !response.publicKey ||
            !response.email)
            THROW_EXCEPTION(Exception("Assertion failed."));
        publicKey = *response.publicKey;
        filenameKey = *response.filenameKey;
        fileKey = *response.fileKey;
        privateKey = *response.privateKey;
        email = *response.email;
    });
    // The three keys decrypt before any is stored, so a reply that does not open changes nothing.
    user.setKeysFromEncrypted(filenameKey, fileKey, privateKey);
    // Reached only when setKeysFromEncrypted did not throw, so the public key and the e-mail
    // address are not replaced without the keys that belong to them.
    user.setPublicKey(publicKey);
    user.setEmail(email);
}

// A reply without the chat key is an error here, in contrast to recoverWebStoreKey.
std::string SuperNode::recoverChatKey() {
    cv__RecoverKeysType request;
    setAuthentication(request);
    askForOnly(request, &cv__RecoverKeysType::chatKey);
    cv__RecoverKeysResponseType response;
    std::string chatKey;
    SUPERNODE_CALL(RecoverKeys, request, response, {
        if (!response.chatKey)
            THROW_EXCEPTION(Exception("Assertion failed."));
        chatKey = *response.chatKey;
    });
    return chatKey;
}

// A reply without this key is no error: the result is then empty, and the caller has to check for
// that.
std::string SuperNode::recoverWebStoreKey() {
    cv__RecoverKeysType request;
    setAuthentication(request);
    askForOnly(request, &cv__RecoverKeysType::webStoreKey);
    cv__RecoverKeysResponseType response;
    std::string key;
    SUPERNODE_CALL(RecoverKeys, request, response, {
        if (response.webStoreKey)
            key = *response.webStoreKey;
    });
    return key;
}

// False is the server's own answer. When the server cannot be asked, an exception is thrown
// instead, so the two cases stay distinct.
bool SuperNode::amIReachable() {
    cv__CheckConnectionType request;
    setAuthentication(request);
    cv__CheckConnectionResponseType response;
    bool result = false;
    SUPERNODE_CALL(CheckConnection, request, response, result = response.result);
    return result;
}

void SuperNode::getMyBuddies(const std::vector<UniqueID>& buddies, std::vector<SuperNodeBuddyDetails>& out) {
    // Pending mail is dispatched before the list is asked for; keep this order. Without an
    // installed manager the step is skipped.
    if (AccountRequests* manager = getAccountRequests())
        manager->dispatchPendingSuperNodeMail();
    cv__GetMyBuddiesType request;
    setAuthentication(request);
    for (const UniqueID& buddy : buddies)
        request.buddies.push_back(buddy.toString());
    cv__GetMyBuddiesResponseType response;
    std::vector<SuperNodeBuddyDetails> converted;
    SUPERNODE_CALL(GetMyBuddies, request, response, converted = fromWebService(response.details));
    // Replaces the content of out, and only after the whole reply was converted.
    out = std::move(converted);
}

void SuperNode::getAllMyBuddies(std::vector<SuperNodeBuddyDetails>& out) {
    // An empty list puts no buddy id into the request, and this method relies on the server taking
    // that as a question about all buddies.
    getMyBuddies({}, out);
}

// The ids are appended to the three id vectors, while the e-mail addresses and public keys replace
// what their vectors held. Callers should therefore pass empty vectors, so that the lists come
// from one reply.
void SuperNode::getMyPermissions(std::vector<UniqueID>& pending, std::vector<std::string>& pendingEmails,
                                 std::vector<UniqueID>& blocked, std::vector<UniqueID>& accepted,
                                 std::vector<std::string>& acceptedPK) {
    if (AccountRequests* manager = getAccountRequests())
        manager->dispatchPendingSuperNodeMail();
    cv__GetMyPermissionsType request;
    setAuthentication(request);
    cv__GetMyPermissionsResponseType response;
    SUPERNODE_CALL(GetMyPermissions, request, response, {
        for (const std::string& id : response.pending)
            pending.emplace_back(id);
        pendingEmails = response.pendingEmails;
        for (const std::string& id : response.blocked)
            blocked.emplace_back(id);
        for (const std::string& id : response.accepted)
            accepted.emplace_back(id);
        acceptedPK = response.acceptedPK;
    });
}

void SuperNode::addBuddy(const std::string& other) {
    cv__AddBuddyType request;
    setAuthentication(request);
    request.other = other;
    cv__AddBuddyResponseType response;
    // A normal return means that the call raised no fault; there is no result value to look at.
    SUPERNODE_CALL(AddBuddy, request, response, (void)0);
}

void SuperNode::removeBuddy(const std::string& other) {
    cv__RemoveBuddyType request;
    setAuthentication(request);
    request.other = other;
    cv__RemoveBuddyResponseType response;
    SUPERNODE_CALL(RemoveBuddy, request, response, (void)0);
}

// Returns the public key from the reply, for a block as well as for an allow.
std::string SuperNode::setBuddyPermission(const std::string& other, bool allow) {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Informing super node that we want to set the permission of buddy " +
                     other + " to " + (allow ? "\"allow\"" : "\"block\""));
    cv__SetBuddyPermissionType request;
    setAuthentication(request);
    request.other = other;
    request.allow = allow;
    cv__SetBuddyPermissionResponseType response;
    std::string key;
    SUPERNODE_CALL(SetBuddyPermission, request, response, key = response.publicKey);
    return key;
}

int SuperNode::getPushActivities(std::vector<SuperNodePushItem>& out) {
    cv__GetPushActivitiesType request;
    setAuthentication(request);
    cv__GetPushActivitiesResponseType response;
    // The value -1 tells the caller that the server named no pause, which keeps it apart from a
    // pause of 0.
    int pause = -1;
    SUPERNODE_CALL(GetPushActivities, request, response, {
        fromWebService(response.activity, out);
        pause = response.pause ? *response.pause : -1;
    });
    return pause;
}

// The token is handed on as the text the server sent, without the Base64 decoding that
// initiateProxyConnect applies to its token.
std::string SuperNode::getHttpPushCheckToken() {
    cv__GetHttpPushCheckTokenType request;
    setAuthentication(request);
    cv__GetHttpPushCheckTokenResponseType response;
    std::string token;
    SUPERNODE_CALL(GetHttpPushCheckToken, request, response, token = response.token);
    return token;
}

// Sends the registration datagrams from a recurring work while the server call runs, and stops
// them before it returns or throws. Clients and servers have separate locks and time stamps, so
// one role does not hold up or suppress the other.
bool SuperNode::registerRDHPAddress(bool client) {
    // Held for the whole registration. A second caller for the same role waits here, then finds
    // the fresh time stamp and returns without another call to the server.
    FunctionMutexLock guard(client ? clientRegistrationMutex : serverRegistrationMutex);
    TimeStamp& last = client ? lastClientRegistration : lastServerRegistration;
    const char* role = client ? "client" : "server";
    // True in this branch means only that the server answered a registration for this role within
    // the back-off time; nothing is sent.
    if (!last.isOutOfDateMs(static_cast<uint64_t>(RDHP_REGISTRATION_BACKOFF_MS))) {
        LOG_DEBUG(3, std::string("Already done an RDHP registration for ") + role +
                         " recently - ignoring registerRDHPAddress() call");
        return true;
    }
    LOG_DEBUG(3, std::string("Registering RDHP address (client = ") + (client ? "yes" : "no") + ")");
    // The same eight random bytes go into the datagrams and, as Base64, into the server call, so
    // the two can be matched.
    const bytes token = Cryptography::getRNGPool().generateRandomBytes(8);
    RDHPRegistrationPackets* packets = getRDHPRegistrationPackets();
    RootObjectRequests* root = getRootObjectRequests();
    WorkManager* manager = root ? root->getWorkManager() : nullptr;
    Work* work = nullptr;
    // Both the transport and the work manager are needed. If either is missing, work stays null,
    // stopPackets does nothing and only the server call is made.
    if (packets && manager) {
        work = packets->createRegistrationPacketWork(user.getUniqueID(), client, token);
        // The packets' work stays this call's own: a destroy cut short (this thread interrupted
        // at shutdown, or the time-out) leaves its run going and the object to its owner, who
        // frees it once the run has ended.
        work->params.setOwnedByManager(false);
        // Started before the server call, so that datagrams can go out while the call is waiting
        // for its reply.
        manager->addRecurringWork(work, 1000, std::string(RDHP_PACKET_REG_WORK_GROUP),
                                  WorkManager::RUN_AFTER_PERIOD);
    }
    // Used on the normal and on the failing path. The order matters: the work is told to send no
    // more, then taken from the manager, then waited for, and deleted only when it no longer runs.
    auto stopPackets = [&] {
        if (!work)
            return;
        packets->deactivate(work);
        const uint32_t timeoutMs = 30000;
        // Taken before the destroy, so both waits share the 30 seconds: if the destroy uses 10 of
        // them, the loop adds at most about 20.
        const TimeStamp stopStart;
        manager->destroyRecurringWork(work, timeoutMs);
        // The run was told to stop and ends at its next pause; this thread may be interrupted,
        // so the wait does not sleep through an interruption point.
        while (work->params.isRunning() && !stopStart.isOutOfDateMs(timeoutMs))
            Platform::sleepMs(1);
        // An object whose run has not ended cannot be deleted, as the running thread still uses
        // it. It is left in memory instead.
        if (work->params.isRunning()) {
            LOG_WARNING("The RDHP registration packets did not stop - their work object will not be deleted");
            return;
        }
        // The manager does not own the work, so this call has to free it.
        delete work;
    };
    cv__RegisterRDHPAddressType request;
    setAuthentication(request);
    request.client = client;
    request.token = Cryptography::base64Encode(token);
    cv__RegisterRDHPAddressResponseType response;
    bool result = false;
    try {
        SUPERNODE_CALL(RegisterRDHPAddress, request, response, result = response.result);
    } catch (...) {
        // Without this the recurring work would go on sending after the call has failed. The
        // original exception is passed on unchanged.
        stopPackets();
        throw;
    }
    // Set once the server has answered, whatever the answer was. After an exception the stamp
    // keeps its former value, so the next call may try again at once. Stopping the packets can
    // take up to 30 seconds, and the back-off already runs during that time.
    last = Platform::getCurrentTime();
    stopPackets();
    return result;
}

// Returns the server's answer. The address is written only when that is true; a true answer
// without an address is treated as an error and throws.
bool SuperNode::initiateRDHPPunch(const std::string& buddy, IPAddressAndPort& address) {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Starting RDHP punch request to " + buddy);
    cv__InitiateRDHPPunchType request;
    setAuthentication(request);
    request.dest = buddy;
    cv__InitiateRDHPPunchResponseType response;
    bool result = false;
    IPAddressAndPort parsed;
    SUPERNODE_CALL(InitiateRDHPPunch, request, response, {
        result = response.result;
        if (result) {
            if (!response.address)
                THROW_EXCEPTION(Exception("Assertion failed."));
            // Parsed into a local, so an address that cannot be parsed leaves the caller's value
            // as it was.
            parsed = parseSingleAddressAndPort(*response.address);
        }
    });
    if (result)
        address = parsed;
    return result;
}

// Only passes the request on: the token travels as the Base64 connectionID, and the result is the
// server's answer. No connection is made here.
bool SuperNode::initiateConnectionReverse(const std::string& buddy, const bytes& token) {
    LOG_DEBUG(4, "SUPER_NODE_CLIENT: Starting connection reverse request to " + buddy);
    cv__InitiateConnectionReverseType request;
    setAuthentication(request);
    request.dest = buddy;
    request.connectionID = Cryptography::base64Encode(token);
    cv__InitiateConnectionReverseResponseType response;
    bool result = false;
    SUPERNODE_CALL(InitiateConnectionReverse, request, response, result = response.result);
    return result;
}

bool SuperNode::isBuddyOnline(const std::string& buddy) {
    cv__IsBuddyOnlineType request;
    setAuthentication(request);
    request.buddy = buddy;
    cv__IsBuddyOnlineResponseType response;
    bool online = false;
    SUPERNODE_CALL(IsBuddyOnline, request, response, online = response.online);
    return online;
}

// Returns true only with all four outputs set, and false with all four untouched.
bool SuperNode::initiateProxyConnect(const std::string& buddy, bytes& token, UniqueID& proxyId,
                                     AddressEntry& address, std::string& publicKey) {
    cv__InitiateProxyConnectType request;
    setAuthentication(request);
    request.buddy = buddy;
    cv__InitiateProxyConnectResponseType response;
    bool complete = false;
    UniqueID newProxy;
    bytes newToken;
    AddressEntry newAddress;
    std::string newKey;
    // The four reply fields are optional, and a reply that lacks any of them counts as a refusal
    // and not as an error. The conversions write to locals, since a later one may throw after an
    // earlier one succeeded.
    SUPERNODE_CALL(InitiateProxyConnect, request, response, {
        complete = response.proxyBuddy && response.token && response.publicKey && response.address;
        if (complete) {
            newProxy = UniqueID(*response.proxyBuddy);
            newToken = Cryptography::base64Decode(*response.token);
            newAddress = parseSingleAddressMultiplePorts(*response.address);
            newKey = *response.publicKey;
        }
    });
    if (!complete)
        return false;
    proxyId = newProxy;
    token = newToken;
    address = newAddress;
    publicKey = newKey;
    return true;
}

void SuperNode::setProxyConnectStatus(int32_t mode, int32_t slotsTaken, int32_t slotsRemaining) {
    cv__SetProxyConnectStatusType request;
    setAuthentication(request);
    request.mode = mode;
    request.slotsTaken = slotsTaken;
    request.slotsRemaining = slotsRemaining;
    cv__SetProxyConnectStatusResponseType response;
    SUPERNODE_CALL(SetProxyConnectStatus, request, response, (void)0);
}

// Takes the token as raw bytes, the form initiateProxyConnect hands out, and encodes it again for
// the request.
void SuperNode::reportProxyConnectResult(const bytes& token, const std::string& proxyId, bool result) {
    cv__ProxyConnectResultType request;
    setAuthentication(request);
    request.token = Cryptography::base64Encode(token);
    request.proxy = proxyId;
    request.result = result;
    cv__ProxyConnectResultResponseType response;
    SUPERNODE_CALL(ProxyConnectResult, request, response, (void)0);
}

// Requests no deletion itself. The caller can first keep the messages and then name them to
// deleteMessages.
void SuperNode::getMyMessages(std::vector<OfflineMessage>& out) {
    cv__GetMyMessagesType request;
    setAuthentication(request);
    cv__GetMyMessagesResponseType response;
    std::vector<OfflineMessage> converted;
    SUPERNODE_CALL(GetMyMessages, request, response, fromWebService(response.messages, converted));
    // Appends to what out already holds, unlike getMyBuddies, which replaces it.
    out.insert(out.end(), converted.begin(), converted.end());
}

void SuperNode::deleteMessages(const std::vector<std::string>& messageIds) {
    cv__DeleteMessagesType request;
    setAuthentication(request);
    request.messageId = messageIds;
    cv__DeleteMessagesResponseType response;
    SUPERNODE_CALL(DeleteMessages, request, response, (void)0);
}

void SuperNode::sendMessages(const std::vector<OfflineMessage>& messages) {
    cv__SendMessagesType request;
    setAuthentication(request);
    cv__SendMessagesResponseType response;
    // Calls perform directly because the message records are built with the engine, which exists
    // only inside the call function. The request's records must not be used after perform has
    // returned.
    perform(
        [&](CorvaneSOAPProxy& engine) {
            toWebService(&engine, messages, request.message);
            return engine.SendMessages(&request, response);
        },
        [](CorvaneSOAPProxy&) {});
}

// The details are changed only when the result is true.
bool SuperNode::doesBackupAppExist(const std::string& id, SuperNodeBuddyDetails& details) {
    cv__DoesBuddyExistType request;
    setAuthentication(request);
    request.buddy = id;
    cv__DoesBuddyExistResponseType response;
    bool exists = false;
    SuperNodeBuddyDetails converted;
    SUPERNODE_CALL(DoesBuddyExist, request, response, {
        exists = response.result;
        if (exists) {
            // A reply that says yes must say who.
            if (!response.details)
                THROW_EXCEPTION(Exception("Assertion failed."));
            converted = fromWebService(*response.details);
        }
    });
    if (exists)
        details = converted;
    return exists;
}

// Uses the same operation as getBackupBuddiesFromEmail; what sets it apart is the invite message
// in the request. The buddies named in the reply are ignored.
void SuperNode::sendInviteEmail(const std::string& email, const std::string& message) {
    cv__GetBuddiesByEmailType request;
    setAuthentication(request);
    request.email.push_back(trimBlanks(email));
    // A changeable copy of the message, which must last through the call because the request
    // points to it.
    std::string text = message;
    request.inviteMessage = &text;
    cv__GetBuddiesByEmailResponseType response;
    SUPERNODE_CALL(GetBuddiesByEmail, request, response, (void)0);
}

void SuperNode::getBackupBuddiesFromEmail(const std::string& email, std::vector<UniqueID>& out) {
    const std::string trimmed = trimBlanks(email);
    // Checked after trimming, so an address of blanks alone is caught as well. The method returns
    // without a call to the server and leaves out as it was.
    if (trimmed.empty()) {
        LOG_WARNING("Tried to lookup buddies using empty e-mail");
        return;
    }
    cv__GetBuddiesByEmailType request;
    setAuthentication(request);
    // No invite message is set in this method, so the request is a plain lookup.
    request.email.push_back(trimmed);
    cv__GetBuddiesByEmailResponseType response;
    std::vector<UniqueID> found;
    SUPERNODE_CALL(GetBuddiesByEmail, request, response, found = toUniqueIDs(response.buddy));
    out.insert(out.end(), found.begin(), found.end());
}

void SuperNode::getOtherBackupLocations(std::vector<OtherBackupLocation>& out) {
    if (AccountRequests* manager = getAccountRequests())
        manager->dispatchPendingSuperNodeMail();
    cv__GetOtherBackupLocationsType request;
    setAuthentication(request);
    cv__GetOtherBackupLocationsResponseType response;
    // Collected apart from out, so a bad entry in the middle of the reply adds nothing to the
    // caller's list.
    std::vector<OtherBackupLocation> found;
    SUPERNODE_CALL(GetOtherBackupLocations, request, response, {
        for (const cv__OtherBackupLocationType* location : response.location) {
            // The reply holds pointers, and a null one makes the whole reply invalid instead of
            // being skipped.
            if (!location)
                THROW_EXCEPTION(Exception("Assertion failed."));
            OtherBackupLocation record;
            record.type = location->type;
            // A location without an identifier comes without the attribute (or, from an older
            // writer, with an empty one).
            record.locID =
                location->locID && !location->locID->empty() ? UniqueID(*location->locID) : UniqueID();
            // The XML content comes as a C string that is null when the element is empty, and a
            // std::string must not be built from null.
            record.xml = location->__any ? location->__any : "";
            found.push_back(record);
        }
    });
    out.insert(out.end(), found.begin(), found.end());
}

void SuperNode::setOtherBackupLocations(const std::vector<OtherBackupLocation>& locations) {
    cv__SetOtherBackupLocationsType request;
    setAuthentication(request);
    cv__SetOtherBackupLocationsResponseType response;
    // As in sendMessages, the records need the engine's memory, so they are built inside the call
    // function.
    perform(
        [&](CorvaneSOAPProxy& engine) {
            for (const OtherBackupLocation& location : locations) {
                // Allocated by the engine, which frees it at its own end; nothing here deletes the
                // records.
                cv__OtherBackupLocationType* record = soap_new_cv__OtherBackupLocationType(&engine);
                record->type = location.type;
                const std::string id = location.locID.toString();
                // A location without an identifier is sent without the attribute, which
                // getOtherBackupLocations reads back as an empty UniqueID.
                record->locID = id.empty() ? nullptr : soap_new_std__string(&engine);
                if (record->locID)
                    *record->locID = id;
                record->__any = soap_strdup(&engine, location.xml.c_str());
                request.location.push_back(record);
            }
            return engine.SetOtherBackupLocations(&request, response);
        },
        [](CorvaneSOAPProxy&) {});
}

// Tests whether a plain TCP connection to the server gets through: it connects, waits for the
// greeting and returns true only for the five bytes "hello". It does not use the web service
// proxy.
bool SuperNode::outgoingTcpConnectTest() {
    Platform::SocketHandle socket = Platform::INVALID_SOCKET_HANDLE;
    bool result = false;
    try {
        // The configured test port applies when it is above 0, otherwise the default server port.
        const int32_t port = SUPERNODE_TCP_TEST_PORT > 0 ? SUPERNODE_TCP_TEST_PORT : TCP_DEFAULT_SERVER_PORT;
        socket = Platform::tcpConnect(hostPartOf(SUPERNODE_ADDRESS), static_cast<uint32_t>(port), true);
        // Larger than the greeting, so that a longer reply is noticed: "hello\n" gives 6 bytes and
        // fails the test.
        char buffer[64];
        const uint32_t got =
            Platform::tcpReceive(socket, buffer, sizeof buffer, static_cast<uint32_t>(TCP_RECV_TIMEOUT));
        result = got == 5 && std::memcmp(buffer, "hello", 5) == 0;
    } catch (const NetworkException&) {
        // A network failure is a valid outcome of the test, not an error. The flow goes on to the
        // common close below.
        result = false;
    } catch (...) {
        // Other exceptions leave the method, so the socket has to be closed here; the close below
        // is not reached. The handle is still invalid if the connection was never made.
        if (socket != Platform::INVALID_SOCKET_HANDLE)
            Platform::closeSocket(socket);
        throw;
    }
    if (socket != Platform::INVALID_SOCKET_HANDLE)
        Platform::closeSocket(socket);
    return result;
}

} // namespace Velmora
