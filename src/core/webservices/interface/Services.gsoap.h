// The one interface that soapcpp2 reads: every SOAP service of the program is imported here, so the
// build generates a single unit with one type registry, as the gSOAP runtime expects of a program.
// The namespace table that the program installs is its own (SoapNamespaces.cpp), not the one that
// the generator writes.

#import "SuperNodeService.gsoap.h"
#import "CloudStoreServices.gsoap.h"
