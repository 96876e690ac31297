#pragma once
// The texts both ends of a buddy connection must agree on, and the defaults of a peer's details.

namespace Velmora {

// The version of the objects protocol; both ends must hold exactly the same text.
inline constexpr const char* PROTOCOL_VERSION = "1.9.3";
// The unique id of the central server's own account (its connections log more quietly).
inline constexpr const char* SUPERNODE_UNIQUE_ID = "supernode";
inline constexpr const char* SOFTWARE_VERSION = "2.0.0.2";
inline constexpr const char* DUMMY_ADDRESS = "0.0.0.0:0";

} // namespace Velmora
