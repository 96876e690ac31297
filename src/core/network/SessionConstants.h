#pragma once
// The texts both ends of a buddy connection must agree on, and the defaults of a peer's details:
// PROTOCOL_VERSION, SUPERNODE_UNIQUE_ID, SOFTWARE_VERSION and DUMMY_ADDRESS, kept with the core's
// other shared constants.

#include "platform/Constants.h"
