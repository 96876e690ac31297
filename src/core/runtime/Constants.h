#pragma once
// Constants shared by many parts of the core; defined once here.

namespace Velmora {

inline constexpr const char* SOFTWARE_VERSION = "2.0.0.2";
inline constexpr const char* PROTOCOL_VERSION = "1.9.3";

} // namespace Velmora
