#pragma once
// The program's one table of XML namespaces for every SOAP message it writes or reads: the
// envelope's own namespaces, the central server's service and the cloud store's services, in a fixed
// order. Every message declares all of them on its root element.

struct Namespace;

namespace Velmora {

// The central server's service namespace; SOAP actions are this text, "/" and the action path.
inline constexpr const char* SUPERNODE_SERVICE_NAMESPACE = "http://supernode.corvane.net";

inline constexpr int SOAP_NAMESPACE_COUNT = 20;

// The table, ended by a row whose prefix is null. Installed on every engine context.
const Namespace* soapNamespaces();

} // namespace Velmora
