// The generated readers and writers of the cloud store's messages, on in-memory streams: what a
// reply may leave out, reorder or add, and what a request carries.

#include "cloud/CloudSoapProxy.h"
#include "cloud/StringPieceIterator.h"
#include "soapH.h"
#include "webservices/SoapNamespaces.h"

#include <gtest/gtest.h>
#include <sstream>

namespace Velmora {
namespace {

// The string begins with a space and has no closing bracket, so it goes straight after a root
// element's name and the caller adds ">" or "/>". It binds the prefixes that the snippets below
// use.
const std::string NS = " xmlns:nirvimfs=\"http://ws.nirvanix.com/ws/IMFS\""
                       " xmlns:nirvacnt=\"http://ws.nirvanix.com/ws/Accounting.asmx\""
                       " xmlns:nirvauth=\"http://ws.nirvanix.com/ws/Authentication\"";

// Holds a gSOAP context and the stream it reads. What the context allocates while reading, such as
// the objects behind the pointer fields, is freed with it, so a Reader must outlive the message
// read through it. The context points at the member stream, so a copy would still read from the
// original.
class Reader {
public:
    explicit Reader(const std::string& xml) : in(xml) {
        soap_set_namespaces(&context, soapNamespaces());
        // Plain mode expects bare XML with no HTTP header before it, which is what these strings
        // hold.
        soap_set_imode(&context, SOAP_ENC_PLAIN);
        context.is = &in;
    }
    ~Reader() {
        // gSOAP wants soap_destroy, which deletes the C++ objects, before soap_end, which frees
        // the remaining memory. Both run while the stream member still exists.
        soap_destroy(&context);
        soap_end(&context);
    }
    soap context;
    std::istringstream in;
};

TEST(CloudBindingsTest, AFolderListReadsMissingEmptyReorderedAndUnknownChildren) {
    {
        Reader reader("<nirvimfs:ListFolderResult" + NS +
                      "><nirvimfs:TotalFileCount>3</nirvimfs:TotalFileCount></nirvimfs:ListFolderResult>");
        nirvimfs__FSFolderList list;
        ASSERT_EQ(soap_read_nirvimfs__FSFolderList(&reader.context, &list), SOAP_OK);
        EXPECT_EQ(list.TotalFileCount, 3);
        EXPECT_EQ(list.PageFileCount, 0); // not strict: a missing required value reads as 0
        EXPECT_EQ(list.Folder, nullptr);
        EXPECT_EQ(list.File, nullptr);
    }
    {
        // File comes before Folder here, an unknown element with a nested child sits between two
        // known fields, and PageFileCount appears twice.
        Reader reader("<nirvimfs:ListFolderResult" + NS +
                      "><nirvimfs:File><nirvimfs:FSFileAttributes><nirvimfs:SizeBytes>7</nirvimfs:SizeBytes>"
                      "<nirvimfs:Unknown><deep>x</deep></nirvimfs:Unknown><nirvimfs:Name>n1</nirvimfs:Name>"
                      "</nirvimfs:FSFileAttributes></nirvimfs:File><nirvimfs:Folder/>"
                      "<nirvimfs:PageFileCount>1</nirvimfs:PageFileCount><nirvimfs:PageFileCount>9</"
                      "nirvimfs:PageFileCount>"
                      "</nirvimfs:ListFolderResult>");
        nirvimfs__FSFolderList list;
        ASSERT_EQ(soap_read_nirvimfs__FSFolderList(&reader.context, &list), SOAP_OK);
        ASSERT_NE(list.Folder, nullptr);
        // An empty Folder element still makes an object, with no entries in it. Only a Folder that
        // is left out, as in the first block, stays null, so callers must tell the two apart.
        EXPECT_TRUE(list.Folder->FSFolderAttributes.empty());
        ASSERT_NE(list.File, nullptr);
        ASSERT_EQ(list.File->FSFileAttributes.size(), 1u);
        EXPECT_EQ(list.File->FSFileAttributes[0]->SizeBytes, 7);
        ASSERT_NE(list.File->FSFileAttributes[0]->Name, nullptr);
        EXPECT_EQ(*list.File->FSFileAttributes[0]->Name, "n1");
        // A field is read once; a later child of the same name is passed over.
        EXPECT_EQ(list.PageFileCount, 1);
    }
}

TEST(CloudBindingsTest, ALogInReplyWithoutTheTokenLeavesItNull) {
    Reader reader("<nirvauth:LoginResponse" + NS + "/>");
    _nirvauth__LoginResponse response;
    ASSERT_EQ(soap_read__nirvauth__LoginResponse(&reader.context, &response), SOAP_OK);
    EXPECT_EQ(response.LoginResult, nullptr);
}

TEST(CloudBindingsTest, AnAccountLimitTypeReadsAsItsNameOrNumberAndAnythingElseFails) {
    struct Case {
        std::string type;
        int status;
        int value;
    };
    // The number "3" is taken as it stands, while a name goes through the enumeration:
    // "FileLocationPolicy" gives 18. "Quota" is neither, so the whole read ends with SOAP_TYPE and
    // its value column is not compared.
    for (const Case& c : {Case{"StorageAmount", SOAP_OK, 0}, Case{"3", SOAP_OK, 3},
                          Case{"FileLocationPolicy", SOAP_OK, 18}, Case{"Quota", SOAP_TYPE, 0}}) {
        Reader reader("<nirvacnt:AccountLimitData" + NS + "><nirvacnt:Type>" + c.type +
                      "</nirvacnt:Type><nirvacnt:Value>5</nirvacnt:Value></nirvacnt:AccountLimitData>");
        nirvacnt__AccountLimitData data;
        EXPECT_EQ(soap_read_nirvacnt__AccountLimitData(&reader.context, &data), c.status) << c.type;
        if (c.status == SOAP_OK) {
            EXPECT_EQ(static_cast<int>(data.Type), c.value) << c.type;
        }
    }
}

TEST(CloudBindingsTest, AnUnsetRequestStringIsLeftOutAndAnEmptyOneGoesAsAnEmptyElement) {
    soap context;
    soap_set_namespaces(&context, soapNamespaces());
    soap_set_omode(&context, SOAP_ENC_PLAIN);
    std::ostringstream out;
    context.os = &out;
    _nirvauth__Login request;
    // The defaults leave the string pointers null, and a null pointer is what keeps appKey and
    // password out of the XML.
    request.soap_default(&context);
    std::string empty;
    request.userName = &empty;
    ASSERT_EQ(soap_write__nirvauth__Login(&context, &request), SOAP_OK);
    const std::string xml = out.str();
    EXPECT_EQ(xml.find("appKey"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("password"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<nirvauth:userName/>"), std::string::npos) << xml;
    soap_destroy(&context);
    soap_end(&context);
}

TEST(CloudBindingsTest, TheTextCutterGivesPiecesOfTheLengthAndAShorterLastOne) {
    struct Case {
        size_t length;
        std::vector<size_t> pieces;
    };
    // An empty text gives no piece at all, not one empty piece. With 401 characters the first call
    // takes 400 and the second the last one.
    for (const Case& c : {Case{0, {}}, Case{400, {400}}, Case{401, {400, 1}}, Case{900, {400, 400, 100}}}) {
        std::string textToCut;
        for (size_t i = 0; i < c.length; ++i)
            textToCut += static_cast<char>('a' + i % 26);
        StringPieceIterator pieces(textToCut, 400);
        std::vector<size_t> lengths;
        std::string joined, piece;
        while (pieces.next(piece)) {
            lengths.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(lengths, c.pieces) << c.length;
        // The letters run on through the text, so a lost, repeated or swapped character at a cut
        // would show here even when the lengths are right.
        EXPECT_EQ(joined, textToCut);
    }
}

} // namespace
} // namespace Velmora
