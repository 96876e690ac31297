/*
 * Keeps the central server's operations in one macro list, so that code needing something per
 * operation expands the list instead of repeating the names. The first expansion is here: it gives
 * each request class a trait that leads from the request type to its reply type, its name as text
 * and whether it needs credentials. The service skeleton in SuperNodeStandIn.cpp expands the same
 * list into its method overrides, so an entry added or changed here reaches both.
 */
#pragma once
// The 28 operations of the central server's service, as one list that code can expand:
// CORVANE_SUPERNODE_OPERATION(name, authenticated) in the proxy's order.

#include "soapH.h"

// OP is the name of any macro with two parameters. Nothing is put between the entries, so OP has
// to bring its own semicolons or braces. The second argument must be a plain true or false,
// because it ends up as a template argument and a constexpr value. A new entry also needs
// generated cv__ request and response types spelled after its name.
#define CORVANE_SUPERNODE_OPERATIONS(OP)                                                                     \
    OP(CreateNewUser, false)                                                                                 \
    OP(Logon, true)                                                                                          \
    OP(AddBuddy, true)                                                                                       \
    OP(RemoveBuddy, true)                                                                                    \
    OP(SetBuddyPermission, true)                                                                             \
    OP(GetMyPermissions, true)                                                                               \
    OP(GetMyBuddies, true)                                                                                   \
    OP(CheckConnection, true)                                                                                \
    OP(InitiateRDHPPunch, true)                                                                              \
    OP(InitiateConnectionReverse, true)                                                                      \
    OP(GetMyMessages, true)                                                                                  \
    OP(SendMessages, true)                                                                                   \
    OP(DoesBuddyExist, true)                                                                                 \
    OP(RecoverKeys, true)                                                                                    \
    OP(GetBuddiesByEmail, true)                                                                              \
    OP(RegisterRDHPAddress, true)                                                                            \
    OP(GetPushActivities, true)                                                                              \
    OP(ChangePassword, true)                                                                                 \
    OP(IsBuddyOnline, true)                                                                                  \
    OP(InitiateProxyConnect, true)                                                                           \
    OP(SetProxyConnectStatus, true)                                                                          \
    OP(ProxyConnectResult, true)                                                                             \
    OP(PasswordReminder, false)                                                                              \
    OP(ChangeDetails, true)                                                                                  \
    OP(GetHttpPushCheckToken, true)                                                                          \
    OP(GetOtherBackupLocations, true)                                                                        \
    OP(SetOtherBackupLocations, true)                                                                        \
    OP(DeleteMessages, true)

namespace Velmora::StandIns {

// The operation that a request class belongs to: its name and its reply class.
template <class Request> struct SuperNodeOperation;

// For Logon this pastes cv__LogonType as the key and cv__LogonResponseType as Response, with NAME
// "Logon" and AUTHENTICATED true. The primary template is declared without a body, so using the
// trait with a request class that is not in the list stops the build rather than failing at run
// time.
#define CORVANE_SUPERNODE_OPERATION_TRAITS(name, authenticated)                                              \
    template <> struct SuperNodeOperation<cv__##name##Type> {                                                \
        using Response = cv__##name##ResponseType;                                                           \
        static constexpr const char* NAME = #name;                                                           \
        static constexpr bool AUTHENTICATED = authenticated;                                                 \
    };
// Must stand inside the namespace of the primary template, since these are its specialisations.
CORVANE_SUPERNODE_OPERATIONS(CORVANE_SUPERNODE_OPERATION_TRAITS)
#undef CORVANE_SUPERNODE_OPERATION_TRAITS

} // namespace Velmora::StandIns
