#pragma once
// The own user's outbox of offline messages, which the user record holds: the backup locations
// read from it the requests that were queued for them while they could not be reached. The user
// record installs it once it is loaded; tests install a store of their own.

#include "database/OfflineMessageCollection.h"

namespace Velmora {

// Null restores "no user". The object must outlive its use.
void setUserOfflineMessages(OfflineMessageCollectionBase* messages);
// Exception "No user is loaded" when none is installed.
OfflineMessageCollectionBase& getUserOfflineMessages();

} // namespace Velmora
