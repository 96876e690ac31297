// The generated type registry together with the program's namespace table. The runtime refers to
// both by name, so they are compiled into one object: whatever pulls in the registry gets the table.

#include "soapC.cpp"
#include "webservices/SoapNamespaces.h"

// The path must be a string literal: the compiler joins it to the host's literal beside it, so the
// host and "/ws/IMFS" become one constant.
#define CV_CLOUD_NS(path) "http://ws.nirvanix.com" path
#define CV_TRANSFER_NS(path) "http://transfer.nirvanix.com" path

// A row gives a prefix, the namespace name to write and an optional pattern also accepted on
// reading, in which * matches any text. gSOAP expects the envelope and encoding rows first, and
// the row of nulls ends the table.
SOAP_NMAC struct Namespace namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"cv", "http://supernode.corvane.net", nullptr, nullptr},
    {"ns1", CV_CLOUD_NS("/ws/Authentication/AuthenticationSoap"), nullptr, nullptr},
    {"nirvauth", CV_CLOUD_NS("/ws/Authentication"), nullptr, nullptr},
    {"ns10", CV_TRANSFER_NS("/ws/Transfer/TransferSoap12"), nullptr, nullptr},
    {"nirvtran", CV_TRANSFER_NS("/ws/Transfer"), nullptr, nullptr},
    {"ns2", CV_CLOUD_NS("/ws/Authentication/AuthenticationSoap12"), nullptr, nullptr},
    {"ns3", CV_CLOUD_NS("/ws/Accounting.asmx/AccountingSoap"), nullptr, nullptr},
    {"nirvacnt", CV_CLOUD_NS("/ws/Accounting.asmx"), nullptr, nullptr},
    {"ns4", CV_CLOUD_NS("/ws/Accounting.asmx/AccountingSoap12"), nullptr, nullptr},
    {"ns5", CV_CLOUD_NS("/ws/IMFS/IMFSSoap"), nullptr, nullptr},
    {"nirvimfs", CV_CLOUD_NS("/ws/IMFS"), nullptr, nullptr},
    {"ns6", CV_CLOUD_NS("/ws/IMFS/IMFSSoap12"), nullptr, nullptr},
    {"ns7", CV_CLOUD_NS("/ws/Metadata/MetadataSoap"), nullptr, nullptr},
    {"nirvmeta", CV_CLOUD_NS("/ws/Metadata"), nullptr, nullptr},
    {"ns8", CV_CLOUD_NS("/ws/Metadata/MetadataSoap12"), nullptr, nullptr},
    {"ns9", CV_TRANSFER_NS("/ws/Transfer/TransferSoap"), nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

// The + 1 is the terminating row: 20 named rows and the null one make 21, so adding a namespace
// without raising the count stops the build.
static_assert(sizeof(namespaces) / sizeof(namespaces[0]) == Velmora::SOAP_NAMESPACE_COUNT + 1);

// Hands out the static table itself, not a copy; the null prefix marks its end.
const Namespace* Velmora::soapNamespaces() {
    return namespaces;
}
