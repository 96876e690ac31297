// Interface of the central server's SOAP service (prefix cv), read by soapcpp2 at build time.
// This file is input to the gSOAP generator, not a C++ header: the build turns it, together with
// the other services of Services.gsoap.h, into one unit of bindings with one type registry.
//
// Every request but CreateNewUser and PasswordReminder extends cv:RequiresAuthentication. Those
// operations take the base as their input, so the derived request goes out with
// xsi:type="cv:<Operation>Type" and the service reads whatever derived type the xsi:type names.

//gsoap cv schema namespace: http://supernode.corvane.net
//gsoap cv schema elementForm: qualified
//gsoap cv schema attributeForm: unqualified
//gsoap cv service name: SuperNodeSOAP
//gsoap cv service type: SuperNodeSOAP
//gsoap cv service style: document
//gsoap cv service encoding: literal
//gsoap cv service namespace: http://supernode.corvane.net

#import "stlvector.h"

// The credentials of an authenticated request: the account's user identifier and the Base64 text
// of the SHA-256 digest of its password (never the password itself).
class cv__RequiresAuthentication {
  public:
    std::string id 1;
    std::string password 1;
    struct soap* soap;
};

// ---- Account and key messages ------------------------------------------------------------------

class cv__CreateNewUserType {
  public:
    std::string id 1;
    std::string publicKey 1;
    std::string hashedPassword 1;
    std::string filenameKeyEnc 1;
    std::string fileKeyEnc 1;
    std::string privateKeyEnc 1;
    std::string email 1;
    std::string* password 0;  // the saved password, only when the user chose to keep it there
    struct soap* soap;
};

class cv__CreateNewUserResponseType {
  public:
    struct soap* soap;
};

class cv__LogonType : public cv__RequiresAuthentication {
  public:
    std::string privateAddress 1;
    unsigned short connectType 1;
    std::string softwareVersion 1;
    std::string protocolVersion 1;
    unsigned int freeSharedSpace 1;
    unsigned int totalSharedSpace 1;
    unsigned int freeBackupAllowance 1;
    unsigned int totalBackupAllowance 1;
    std::string spareField1 1;
    std::string spareField2 1;
};

class cv__LogonResponseType {
  public:
    unsigned short accountStatus 1;
    std::string publicAddress 1;
    struct soap* soap;
};

class cv__CheckConnectionType : public cv__RequiresAuthentication {
  public:
};

class cv__CheckConnectionResponseType {
  public:
    bool result 1;
    struct soap* soap;
};

class cv__RecoverKeysType : public cv__RequiresAuthentication {
  public:
    bool publicKey 1;
    bool filenameKey 1;
    bool fileKey 1;
    bool privateKey 1;
    bool chatKey 1;
    bool webStoreKey 1;
    bool email 1;
};

class cv__RecoverKeysResponseType {
  public:
    std::string* publicKey 0;
    std::string* filenameKey 0;
    std::string* fileKey 0;
    std::string* privateKey 0;
    std::string* chatKey 0;
    std::string* webStoreKey 0;
    std::string* email 0;
    struct soap* soap;
};

class cv__ChangePasswordType : public cv__RequiresAuthentication {
  public:
    std::string newPassword 1;
    std::string newFilenameKeyEnc 1;
    std::string newFileKeyEnc 1;
    std::string newPrivateKeyEnc 1;
    std::string* newActualPassword 0;
};

class cv__ChangePasswordResponseType {
  public:
    struct soap* soap;
};

class cv__PasswordReminderType {
  public:
    std::string idOrEmail 1;
    struct soap* soap;
};

class cv__PasswordReminderResponseType {
  public:
    bool accountFound 1;
    struct soap* soap;
};

class cv__ChangeDetailsType : public cv__RequiresAuthentication {
  public:
    std::string* email 0;
};

class cv__ChangeDetailsResponseType {
  public:
    struct soap* soap;
};

class cv__GetHttpPushCheckTokenType : public cv__RequiresAuthentication {
  public:
};

class cv__GetHttpPushCheckTokenResponseType {
  public:
    std::string token 1;
    struct soap* soap;
};

// ---- Buddy and permission messages -------------------------------------------------------------

class cv__BuddyDetails {
  public:
    std::string id 1;
    std::string address 1;
    std::string localAddress 1;
    std::string rdhpServerAddress 1;
    std::string rdhpClientAddress 1;
    std::string publicKey 1;
    std::string email 1;
    std::string softwareVersion 1;
    std::string protocolVersion 1;
    unsigned int freeSharedSpace 1;
    unsigned int totalSharedSpace 1;
    unsigned int freeBackupAllowance 1;
    unsigned int totalBackupAllowance 1;
    std::string spareField1 1;
    std::string spareField2 1;
    struct soap* soap;
};

class cv__AddBuddyType : public cv__RequiresAuthentication {
  public:
    std::string other 1;
};

class cv__AddBuddyResponseType {
  public:
    struct soap* soap;
};

class cv__RemoveBuddyType : public cv__RequiresAuthentication {
  public:
    std::string other 1;
};

class cv__RemoveBuddyResponseType {
  public:
    struct soap* soap;
};

class cv__SetBuddyPermissionType : public cv__RequiresAuthentication {
  public:
    std::string other 1;
    bool allow 1;
};

class cv__SetBuddyPermissionResponseType {
  public:
    std::string publicKey 1;
    struct soap* soap;
};

class cv__GetMyPermissionsType : public cv__RequiresAuthentication {
  public:
};

// Two pairs of parallel lists, matched by position: pending with pendingEmails, accepted with
// acceptedPK.
class cv__GetMyPermissionsResponseType {
  public:
    std::vector<std::string> pending 0;
    std::vector<std::string> pendingEmails 0;
    std::vector<std::string> blocked 0;
    std::vector<std::string> accepted 0;
    std::vector<std::string> acceptedPK 0;
    struct soap* soap;
};

class cv__GetMyBuddiesType : public cv__RequiresAuthentication {
  public:
    std::vector<std::string> buddies 0;  // empty asks for every buddy of the account
};

class cv__GetMyBuddiesResponseType {
  public:
    std::vector<cv__BuddyDetails*> details 0;
    struct soap* soap;
};

class cv__DoesBuddyExistType : public cv__RequiresAuthentication {
  public:
    std::string buddy 1;
};

class cv__DoesBuddyExistResponseType {
  public:
    bool result 1;
    cv__BuddyDetails* details 0;
    struct soap* soap;
};

class cv__GetBuddiesByEmailType : public cv__RequiresAuthentication {
  public:
    std::vector<std::string> email 0;
    std::string* inviteMessage 0;  // present: send an invitation with this text
};

class cv__GetBuddiesByEmailResponseType {
  public:
    std::vector<std::string> buddy 0;
    std::vector<std::string> buddysEmailed 0;
    struct soap* soap;
};

// Declared by the service's schema; no operation carries it.
class cv__InviteBuddiesType : public cv__RequiresAuthentication {
  public:
    std::vector<std::string> email 0;
    std::string message 1;
};

class cv__IsBuddyOnlineType : public cv__RequiresAuthentication {
  public:
    std::string buddy 1;
};

class cv__IsBuddyOnlineResponseType {
  public:
    bool online 1;
    struct soap* soap;
};

// ---- Connection brokering and push activities --------------------------------------------------

class cv__InitiateRDHPPunchType : public cv__RequiresAuthentication {
  public:
    std::string dest 1;
};

class cv__InitiateRDHPPunchResponseType {
  public:
    std::string* address 0;
    bool result 1;
    struct soap* soap;
};

class cv__InitiateConnectionReverseType : public cv__RequiresAuthentication {
  public:
    std::string dest 1;
    std::string connectionID 1;
};

class cv__InitiateConnectionReverseResponseType {
  public:
    bool result 1;
    struct soap* soap;
};

class cv__RegisterRDHPAddressType : public cv__RequiresAuthentication {
  public:
    bool client 1;
    std::string token 1;
};

class cv__RegisterRDHPAddressResponseType {
  public:
    bool result 1;
    struct soap* soap;
};

class _cv__PushActivity_DoRdhpPunch {
  public:
    std::string buddy 1;
    std::string destAddress 1;
};

class _cv__PushActivity_DoConnectionReverse {
  public:
    std::string buddy 1;
    std::string ipAddress 1;
    std::string token 1;
};

// buddy and type are parallel lists: type[i] is true when buddy[i]'s details changed.
class _cv__PushActivity_BuddiesStateChange {
  public:
    std::vector<std::string> buddy 0;
    std::vector<bool> type 0;
};

class _cv__PushActivity_DoProxyConnect {
  public:
    std::string sourceBuddy 1;
    std::string proxyBuddy 1;
    std::string proxyBuddyPK 1;
    std::string proxyBuddyAddress 1;
    std::string token 1;
};

class _cv__PushActivity_HostProxyConnect {
  public:
    std::string sender 1;
    std::string senderPK 1;
    std::string recv 1;
    std::string recvPK 1;
    std::string token 1;
};

// One of eight alternatives, chosen by element name. The literal member after the choice lets the
// reader step over unknown children, before or after the alternative, instead of giving up.
class cv__PushActivity {
  public:
    $int __union_PushActivity;
    union _cv__union_PushActivity {
        _cv__PushActivity_DoRdhpPunch* DoRdhpPunch;
        _cv__PushActivity_DoConnectionReverse* DoConnectionReverse;
        _cv__PushActivity_BuddiesStateChange* BuddiesStateChange;
        std::string* PendingPermissions;
        _cv__PushActivity_DoProxyConnect* DoProxyConnect;
        _cv__PushActivity_HostProxyConnect* HostProxyConnect;
        std::string* PendingOtherLocations;
        std::string* PendingMail;
    } union_PushActivity;
    _XML __any;
    struct soap* soap;
};

class cv__GetPushActivitiesType : public cv__RequiresAuthentication {
  public:
};

class cv__GetPushActivitiesResponseType {
  public:
    std::vector<cv__PushActivity*> activity 0;
    int* pause 0;  // milliseconds before the next push check
    struct soap* soap;
};

class cv__InitiateProxyConnectType : public cv__RequiresAuthentication {
  public:
    std::string buddy 1;
};

class cv__InitiateProxyConnectResponseType {
  public:
    std::string* proxyBuddy 0;
    std::string* token 0;
    std::string* publicKey 0;
    std::string* address 0;
    struct soap* soap;
};

class cv__SetProxyConnectStatusType : public cv__RequiresAuthentication {
  public:
    int mode 1;
    int slotsTaken 1;
    int slotsRemaining 1;
};

class cv__SetProxyConnectStatusResponseType {
  public:
    struct soap* soap;
};

class cv__ProxyConnectResultType : public cv__RequiresAuthentication {
  public:
    std::string token 1;
    std::string proxy 1;
    bool result 1;
    LONG64* connectedDuration 0;
};

class cv__ProxyConnectResultResponseType {
  public:
    struct soap* soap;
};

// Declared by the service's schema; no message uses it.
enum class cv__ProxyConnectSetting { Off, ConnecteesOnly, Global };

// ---- User messages and other backup locations --------------------------------------------------

class cv__Message {
  public:
    unsigned int ControlType 1;
    std::string dest 1;
    std::string source 1;
    std::string data 1;  // the message body in Base64
    ULONG64 date 1;      // UTC, 100-nanosecond ticks since 1601
    std::string messageId 1;
    struct soap* soap;
};

class cv__GetMyMessagesType : public cv__RequiresAuthentication {
  public:
};

class cv__GetMyMessagesResponseType {
  public:
    std::vector<cv__Message*> messages 0;
    struct soap* soap;
};

class cv__SendMessagesType : public cv__RequiresAuthentication {
  public:
    std::vector<cv__Message*> message 0;
};

class cv__SendMessagesResponseType {
  public:
    struct soap* soap;
};

class cv__DeleteMessagesType : public cv__RequiresAuthentication {
  public:
    std::vector<std::string> messageId 0;
};

class cv__DeleteMessagesResponseType {
  public:
    struct soap* soap;
};

// A backup location that is not a buddy: its kind, its identifier and its own XML description,
// carried as literal content. The content is written verbatim, so it must be XML that the program's
// own writer produced; what a server sends back in it is untrusted input for its reader. An empty
// identifier is sent as no locID attribute at all.
class cv__OtherBackupLocationType {
  public:
    _XML __any;
    @int type 1;
    @std::string* locID 0;
    struct soap* soap;
};

class cv__GetOtherBackupLocationsType : public cv__RequiresAuthentication {
  public:
};

class cv__GetOtherBackupLocationsResponseType {
  public:
    std::vector<cv__OtherBackupLocationType*> location 0;
    struct soap* soap;
};

class cv__SetOtherBackupLocationsType : public cv__RequiresAuthentication {
  public:
    std::vector<cv__OtherBackupLocationType*> location 0;
};

class cv__SetOtherBackupLocationsResponseType {
  public:
    struct soap* soap;
};

// ---- Fault details -----------------------------------------------------------------------------

class cv__AuthenticationFailedFaultType {
  public:
    struct soap* soap;
};

class cv__InvalidArgumentFaultType {
  public:
    std::string* argument 0;
    struct soap* soap;
};

class cv__InvalidUserIDFaultType {
  public:
    std::string id 1;
    struct soap* soap;
};

class cv__ProtocolMismatchFaultType {
  public:
    struct soap* soap;
};

// The detail of a fault, SOAP 1.1 ("detail") and SOAP 1.2 ("SOAP-ENV:Detail") alike: the four
// typed faults of the service, then any other element the registry knows, then literal content.
struct SOAP_ENV__Detail {
    cv__AuthenticationFailedFaultType* cv__AuthenticationFailedFault 0;
    cv__InvalidArgumentFaultType* cv__InvalidArgumentFault 0;
    cv__InvalidUserIDFaultType* cv__InvalidUserIDFault 0;
    cv__ProtocolMismatchFaultType* cv__ProtocolMismatchFault 0;
    int __type;
    void* fault;
    _XML __any;
};

// ---- Operations, in the order of the proxy's methods --------------------------------------------

//gsoap cv service method-action: CreateNewUser http://supernode.corvane.net/CreateNewUser
int __cv__CreateNewUser(cv__CreateNewUserType* cv__CreateNewUser, cv__CreateNewUserResponseType& cv__CreateNewUserResponse);
//gsoap cv service method-action: Logon http://supernode.corvane.net/Logon
int __cv__Logon(cv__RequiresAuthentication* cv__Logon, cv__LogonResponseType& cv__LogonResponse);
//gsoap cv service method-action: AddBuddy http://supernode.corvane.net/AddBuddy
int __cv__AddBuddy(cv__RequiresAuthentication* cv__AddBuddy, cv__AddBuddyResponseType& cv__AddBuddyResponse);
//gsoap cv service method-action: RemoveBuddy http://supernode.corvane.net/RemoveBuddy
int __cv__RemoveBuddy(cv__RequiresAuthentication* cv__RemoveBuddy, cv__RemoveBuddyResponseType& cv__RemoveBuddyResponse);
//gsoap cv service method-action: SetBuddyPermission http://supernode.corvane.net/SetBuddyPermission
int __cv__SetBuddyPermission(cv__RequiresAuthentication* cv__SetBuddyPermission, cv__SetBuddyPermissionResponseType& cv__SetBuddyPermissionResponse);
//gsoap cv service method-action: GetMyPermissions http://supernode.corvane.net/GetMyPermissions
int __cv__GetMyPermissions(cv__RequiresAuthentication* cv__GetMyPermissions, cv__GetMyPermissionsResponseType& cv__GetMyPermissionsResponse);
//gsoap cv service method-action: GetMyBuddies http://supernode.corvane.net/GetMyBuddies
int __cv__GetMyBuddies(cv__RequiresAuthentication* cv__GetMyBuddies, cv__GetMyBuddiesResponseType& cv__GetMyBuddiesResponse);
//gsoap cv service method-action: CheckConnection http://supernode.corvane.net/CheckConnection
int __cv__CheckConnection(cv__RequiresAuthentication* cv__CheckConnection, cv__CheckConnectionResponseType& cv__CheckConnectionResponse);
//gsoap cv service method-action: InitiateRDHPPunch http://supernode.corvane.net/InitiateRDHPPunch
int __cv__InitiateRDHPPunch(cv__RequiresAuthentication* cv__InitiateRDHPPunch, cv__InitiateRDHPPunchResponseType& cv__InitiateRDHPPunchResponse);
//gsoap cv service method-action: InitiateConnectionReverse http://supernode.corvane.net/InitiateConnectionReverse
int __cv__InitiateConnectionReverse(cv__RequiresAuthentication* cv__InitiateConnectionReverse, cv__InitiateConnectionReverseResponseType& cv__InitiateConnectionReverseResponse);
//gsoap cv service method-action: GetMyMessages http://supernode.corvane.net/GetMyMessages
int __cv__GetMyMessages(cv__RequiresAuthentication* cv__GetMyMessages, cv__GetMyMessagesResponseType& cv__GetMyMessagesResponse);
//gsoap cv service method-action: SendMessages http://supernode.corvane.net/SendMessages
int __cv__SendMessages(cv__RequiresAuthentication* cv__SendMessages, cv__SendMessagesResponseType& cv__SendMessagesResponse);
//gsoap cv service method-action: DoesBuddyExist http://supernode.corvane.net/DoesBuddyExist
int __cv__DoesBuddyExist(cv__RequiresAuthentication* cv__DoesBuddyExist, cv__DoesBuddyExistResponseType& cv__DoesBuddyExistResponse);
//gsoap cv service method-action: RecoverKeys http://supernode.corvane.net/RecoverKeys
int __cv__RecoverKeys(cv__RequiresAuthentication* cv__RecoverKeys, cv__RecoverKeysResponseType& cv__RecoverKeysResponse);
//gsoap cv service method-action: GetBuddiesByEmail http://supernode.corvane.net/GetBuddysByEmail
int __cv__GetBuddiesByEmail(cv__RequiresAuthentication* cv__GetBuddiesByEmail, cv__GetBuddiesByEmailResponseType& cv__GetBuddiesByEmailResponse);
//gsoap cv service method-action: RegisterRDHPAddress http://supernode.corvane.net/RegisterRDHPAddress
int __cv__RegisterRDHPAddress(cv__RequiresAuthentication* cv__RegisterRDHPAddress, cv__RegisterRDHPAddressResponseType& cv__RegisterRDHPAddressResponse);
//gsoap cv service method-action: GetPushActivities http://supernode.corvane.net/GetPushActivities
int __cv__GetPushActivities(cv__RequiresAuthentication* cv__GetPushActivities, cv__GetPushActivitiesResponseType& cv__GetPushActivitiesResponse);
//gsoap cv service method-action: ChangePassword http://supernode.corvane.net/ChangePassword
int __cv__ChangePassword(cv__RequiresAuthentication* cv__ChangePassword, cv__ChangePasswordResponseType& cv__ChangePasswordResponse);
//gsoap cv service method-action: IsBuddyOnline http://supernode.corvane.net/IsBuddyOnline
int __cv__IsBuddyOnline(cv__RequiresAuthentication* cv__IsBuddyOnline, cv__IsBuddyOnlineResponseType& cv__IsBuddyOnlineResponse);
//gsoap cv service method-action: InitiateProxyConnect http://supernode.corvane.net/InitiateProxyConnect
int __cv__InitiateProxyConnect(cv__RequiresAuthentication* cv__InitiateProxyConnect, cv__InitiateProxyConnectResponseType& cv__InitiateProxyConnectResponse);
//gsoap cv service method-action: SetProxyConnectStatus http://supernode.corvane.net/SetProxyConnectStatus
int __cv__SetProxyConnectStatus(cv__RequiresAuthentication* cv__SetProxyConnectStatus, cv__SetProxyConnectStatusResponseType& cv__SetProxyConnectStatusResponse);
//gsoap cv service method-action: ProxyConnectResult http://supernode.corvane.net/ProxyConnectResult
int __cv__ProxyConnectResult(cv__RequiresAuthentication* cv__ProxyConnectResult, cv__ProxyConnectResultResponseType& cv__ProxyConnectResultResponse);
//gsoap cv service method-action: PasswordReminder http://supernode.corvane.net/PasswordReminder
int __cv__PasswordReminder(cv__PasswordReminderType* cv__PasswordReminder, cv__PasswordReminderResponseType& cv__PasswordReminderResponse);
//gsoap cv service method-action: ChangeDetails http://supernode.corvane.net/ChangeDetails
int __cv__ChangeDetails(cv__RequiresAuthentication* cv__ChangeDetails, cv__ChangeDetailsResponseType& cv__ChangeDetailsResponse);
//gsoap cv service method-action: GetHttpPushCheckToken http://supernode.corvane.net/GetHttpPushCheckToken
int __cv__GetHttpPushCheckToken(cv__RequiresAuthentication* cv__GetHttpPushCheckToken, cv__GetHttpPushCheckTokenResponseType& cv__GetHttpPushCheckTokenResponse);
//gsoap cv service method-action: GetOtherBackupLocations http://supernode.corvane.net/GetOtherBackupLocations
int __cv__GetOtherBackupLocations(cv__RequiresAuthentication* cv__GetOtherBackupLocations, cv__GetOtherBackupLocationsResponseType& cv__GetOtherBackupLocationsResponse);
//gsoap cv service method-action: SetOtherBackupLocations http://supernode.corvane.net/SetOtherBackupLocations
int __cv__SetOtherBackupLocations(cv__RequiresAuthentication* cv__SetOtherBackupLocations, cv__SetOtherBackupLocationsResponseType& cv__SetOtherBackupLocationsResponse);
//gsoap cv service method-action: DeleteMessages http://supernode.corvane.net/DeleteMessages
int __cv__DeleteMessages(cv__RequiresAuthentication* cv__DeleteMessages, cv__DeleteMessagesResponseType& cv__DeleteMessagesResponse);
