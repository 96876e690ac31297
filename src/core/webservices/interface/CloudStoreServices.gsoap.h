// Interface of the cloud store's web services, read by soapcpp2 at build time together with the
// central server's (Services.gsoap.h): the authentication (nirvauth), accounting (nirvacnt), file
// system (nirvimfs) and metadata (nirvmeta) services, document/literal SOAP 1.1. Only the
// operations the cloud location calls are declared, with every type they carry. The namespace
// URIs are names only; where requests go is the endpoint each caller sets.
//
// Each service has a binding prefix of its own (ns1, ns3, ns5, ns7), which names the proxy class
// and otherwise appears in no message.

//gsoap nirvauth schema namespace: http://ws.nirvanix.com/ws/Authentication
//gsoap nirvauth schema elementForm: qualified
//gsoap nirvauth schema attributeForm: unqualified
//gsoap nirvacnt schema namespace: http://ws.nirvanix.com/ws/Accounting.asmx
//gsoap nirvacnt schema elementForm: qualified
//gsoap nirvacnt schema attributeForm: unqualified
//gsoap nirvimfs schema namespace: http://ws.nirvanix.com/ws/IMFS
//gsoap nirvimfs schema elementForm: qualified
//gsoap nirvimfs schema attributeForm: unqualified
//gsoap nirvmeta schema namespace: http://ws.nirvanix.com/ws/Metadata
//gsoap nirvmeta schema elementForm: qualified
//gsoap nirvmeta schema attributeForm: unqualified

#import "stlvector.h"

// ---- Authentication -----------------------------------------------------------------------------

class _nirvauth__Login {
  public:
    std::string* appKey 0;
    std::string* userName 0;
    std::string* password 0;
    struct soap* soap;
};

class _nirvauth__LoginResponse {
  public:
    std::string* LoginResult 0; // the session token of the later requests
    struct soap* soap;
};

// ---- Accounting ---------------------------------------------------------------------------------

enum nirvacnt__Feature {
    nirvacnt__Feature__StorageAmount = 0,
    nirvacnt__Feature__DownloadBandwidthAmount = 1,
    nirvacnt__Feature__FileSizeDownloadLimit = 2,
    nirvacnt__Feature__UploadBandwidthAmount = 3,
    nirvacnt__Feature__Basic = 4,
    nirvacnt__Feature__Enhanced = 5,
    nirvacnt__Feature__Premium = 6,
    nirvacnt__Feature__VideoTranscoding = 7,
    nirvacnt__Feature__TagSearch = 8,
    nirvacnt__Feature__FileSystemSearch = 9,
    nirvacnt__Feature__MetadataSearch = 10,
    nirvacnt__Feature__VideoFrameExtraction = 11,
    nirvacnt__Feature__AudioTranscoding = 12,
    nirvacnt__Feature__ImageResize = 13,
    nirvacnt__Feature__ImageRotate = 14,
    nirvacnt__Feature__VirtualURL = 15,
    nirvacnt__Feature__LockNode = 16,
    nirvacnt__Feature__TransferNodeFiles = 17,
    nirvacnt__Feature__FileLocationPolicy = 18
};

enum nirvacnt__EmailFormat { nirvacnt__EmailFormat__HTML = 0, nirvacnt__EmailFormat__Text = 1 };

class nirvacnt__AccountLimitData {
  public:
    enum nirvacnt__Feature Type 1;
    std::string* Value 0;
    bool IsAppKeyLimit 1;
    struct soap* soap;
};

class nirvacnt__ArrayOfAccountLimitData {
  public:
    std::vector<nirvacnt__AccountLimitData*> AccountLimitData 0;
    struct soap* soap;
};

class _nirvacnt__GetAccountLimits {
  public:
    std::string* sessionToken 0;
    std::string* username 0;
    struct soap* soap;
};

class _nirvacnt__GetAccountLimitsResponse {
  public:
    nirvacnt__ArrayOfAccountLimitData* GetAccountLimitsResult 0;
    struct soap* soap;
};

class _nirvacnt__GetStorageUsage {
  public:
    std::string* sessionToken 0;
    std::string* username 0;
    struct soap* soap;
};

class _nirvacnt__GetStorageUsageResponse {
  public:
    LONG64 GetStorageUsageResult 1;
    struct soap* soap;
};

// ---- File system --------------------------------------------------------------------------------

class nirvimfs__XmlString {
  public:
    std::string* Xml 0; // the item's metadata as XML text
    struct soap* soap;
};

class nirvimfs__FSItemAttributes {
  public:
    std::string* Name 0;
    std::string* Path 0;
    time_t CreatedDate 1;
    nirvimfs__XmlString* Metadata 0;
    std::string* FileTags 0;
    struct soap* soap;
};

class nirvimfs__FSFolderAttributes : public nirvimfs__FSItemAttributes {
  public:
    int FolderCount 1;
    int FileCount 1;
};

class nirvimfs__FSFileAttributes : public nirvimfs__FSItemAttributes {
  public:
    LONG64 SizeBytes 1;
};

class nirvimfs__ArrayOfFSFolderAttributes {
  public:
    std::vector<nirvimfs__FSFolderAttributes*> FSFolderAttributes 0;
    struct soap* soap;
};

class nirvimfs__ArrayOfFSFileAttributes {
  public:
    std::vector<nirvimfs__FSFileAttributes*> FSFileAttributes 0;
    struct soap* soap;
};

class nirvimfs__FSFolderList {
  public:
    int TotalFolderCount 1;
    int TotalFileCount 1;
    int PageFolderCount 1;
    int PageFileCount 1;
    nirvimfs__ArrayOfFSFolderAttributes* Folder 0;
    nirvimfs__ArrayOfFSFileAttributes* File 0;
    struct soap* soap;
};

class nirvimfs__StorageNode {
  public:
    std::string* UploadHost 0;
    std::string* UploadToken 0;
    struct soap* soap;
};

class nirvimfs__ArrayOfString {
  public:
    std::vector<std::string> string 0;
    struct soap* soap;
};

class _nirvimfs__ListFolder {
  public:
    std::string* sessionToken 0;
    std::string* folderPath 0;
    int pageNumber 1;
    int pageSize 1;
    std::string* sortCode 0;
    bool sortDescending 1;
    struct soap* soap;
};

class _nirvimfs__ListFolderResponse {
  public:
    nirvimfs__FSFolderList* ListFolderResult 0;
    struct soap* soap;
};

class _nirvimfs__GetStorageNode {
  public:
    std::string* sessionToken 0;
    LONG64 sizeBytes 1;
    std::string* restrictedIP 0;
    struct soap* soap;
};

class _nirvimfs__GetStorageNodeResponse {
  public:
    nirvimfs__StorageNode* GetStorageNodeResult 0;
    struct soap* soap;
};

class _nirvimfs__GetDownloadNodes {
  public:
    std::string* sessionToken 0;
    nirvimfs__ArrayOfString* filePaths 0;
    struct soap* soap;
};

class _nirvimfs__GetDownloadNodesResponse {
  public:
    nirvimfs__ArrayOfString* GetDownloadNodesResult 0;
    struct soap* soap;
};

class _nirvimfs__DeleteFiles {
  public:
    std::string* sessionToken 0;
    nirvimfs__ArrayOfString* filePaths 0;
    struct soap* soap;
};

class _nirvimfs__DeleteFilesResponse {
  public:
    struct soap* soap;
};

class _nirvimfs__DeleteFolders {
  public:
    std::string* sessionToken 0;
    nirvimfs__ArrayOfString* folderPaths 0;
    struct soap* soap;
};

class _nirvimfs__DeleteFoldersResponse {
  public:
    struct soap* soap;
};

// ---- Metadata -----------------------------------------------------------------------------------

class nirvmeta__MetadataInfo {
  public:
    std::string* Type 0; // the metadata key
    std::string* Value 0;
    struct soap* soap;
};

class nirvmeta__ArrayOfMetadataInfo {
  public:
    std::vector<nirvmeta__MetadataInfo*> MetadataInfo 0;
    struct soap* soap;
};

class _nirvmeta__SetMetadata {
  public:
    std::string* sessionToken 0;
    std::string* path 0;
    nirvmeta__ArrayOfMetadataInfo* metadata 0;
    struct soap* soap;
};

class _nirvmeta__SetMetadataResponse {
  public:
    struct soap* soap;
};

// ---- Services and operations ---------------------------------------------------------------------

//gsoap ns1 service name: AuthenticationSoap
//gsoap ns1 service type: AuthenticationSoap
//gsoap ns1 service style: document
//gsoap ns1 service encoding: literal
//gsoap ns1 service namespace: http://ws.nirvanix.com/ws/Authentication/AuthenticationSoap
//gsoap ns1 service method-action: Login http://ws.nirvanix.com/ws/Authentication/Login
int __ns1__Login(_nirvauth__Login* nirvauth__Login, _nirvauth__LoginResponse& nirvauth__LoginResponse);

//gsoap ns3 service name: AccountingSoap
//gsoap ns3 service type: AccountingSoap
//gsoap ns3 service style: document
//gsoap ns3 service encoding: literal
//gsoap ns3 service namespace: http://ws.nirvanix.com/ws/Accounting.asmx/AccountingSoap
//gsoap ns3 service method-action: GetAccountLimits http://ws.nirvanix.com/ws/Accounting.asmx/GetAccountLimits
int __ns3__GetAccountLimits(_nirvacnt__GetAccountLimits* nirvacnt__GetAccountLimits, _nirvacnt__GetAccountLimitsResponse& nirvacnt__GetAccountLimitsResponse);
//gsoap ns3 service method-action: GetStorageUsage http://ws.nirvanix.com/ws/Accounting.asmx/GetStorageUsage
int __ns3__GetStorageUsage(_nirvacnt__GetStorageUsage* nirvacnt__GetStorageUsage, _nirvacnt__GetStorageUsageResponse& nirvacnt__GetStorageUsageResponse);

//gsoap ns5 service name: IMFSSoap
//gsoap ns5 service type: IMFSSoap
//gsoap ns5 service style: document
//gsoap ns5 service encoding: literal
//gsoap ns5 service namespace: http://ws.nirvanix.com/ws/IMFS/IMFSSoap
//gsoap ns5 service method-action: ListFolder http://ws.nirvanix.com/ws/IMFS/ListFolder
int __ns5__ListFolder(_nirvimfs__ListFolder* nirvimfs__ListFolder, _nirvimfs__ListFolderResponse& nirvimfs__ListFolderResponse);
//gsoap ns5 service method-action: GetStorageNode http://ws.nirvanix.com/ws/IMFS/GetStorageNode
int __ns5__GetStorageNode(_nirvimfs__GetStorageNode* nirvimfs__GetStorageNode, _nirvimfs__GetStorageNodeResponse& nirvimfs__GetStorageNodeResponse);
//gsoap ns5 service method-action: DeleteFiles http://ws.nirvanix.com/ws/IMFS/DeleteFiles
int __ns5__DeleteFiles(_nirvimfs__DeleteFiles* nirvimfs__DeleteFiles, _nirvimfs__DeleteFilesResponse& nirvimfs__DeleteFilesResponse);
//gsoap ns5 service method-action: DeleteFolders http://ws.nirvanix.com/ws/IMFS/DeleteFolders
int __ns5__DeleteFolders(_nirvimfs__DeleteFolders* nirvimfs__DeleteFolders, _nirvimfs__DeleteFoldersResponse& nirvimfs__DeleteFoldersResponse);
//gsoap ns5 service method-action: GetDownloadNodes http://ws.nirvanix.com/ws/IMFS/GetDownloadNodes
int __ns5__GetDownloadNodes(_nirvimfs__GetDownloadNodes* nirvimfs__GetDownloadNodes, _nirvimfs__GetDownloadNodesResponse& nirvimfs__GetDownloadNodesResponse);

//gsoap ns7 service name: MetadataSoap
//gsoap ns7 service type: MetadataSoap
//gsoap ns7 service style: document
//gsoap ns7 service encoding: literal
//gsoap ns7 service namespace: http://ws.nirvanix.com/ws/Metadata/MetadataSoap
//gsoap ns7 service method-action: SetMetadata http://ws.nirvanix.com/ws/Metadata/SetMetadata
int __ns7__SetMetadata(_nirvmeta__SetMetadata* nirvmeta__SetMetadata, _nirvmeta__SetMetadataResponse& nirvmeta__SetMetadataResponse);
