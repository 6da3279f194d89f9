// Documents as a hostile or careless peer sends them: each gives the documented failure.
#include "ieee2030_5/model/element.hpp"

#include "ieee2030_5/model/errors.hpp"

#include <gtest/gtest.h>

namespace ieee2030_5 {
namespace {

struct Case {
    const char* what;
    std::string doc;
    ErrorKind kind;
    std::string message;  // "" when the wording is the parser's
};

/// Notifications nested through their member Resource; the deepest element stands at `depth`
/// (the root at 1) and is a simple member (`status`) or an empty Resource.
std::string nested_notifications(int depth, bool simple_leaf) {
    const int resources = depth - (simple_leaf ? 2 : 1);
    std::string open, close;
    for (int i = 0; i < resources; ++i) {
        open += "<Resource xsi:type=\"Notification\">";
        close += "</Resource>";
    }
    if (simple_leaf) open += "<status>0</status>";
    return "<Notification xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" + open + close +
           "</Notification>";
}

/// A DeviceInformation document of exactly `size` bytes.
std::string document_of_size(std::size_t size) {
    const std::string head = "<DeviceInformation><mfInfo>", tail = "</mfInfo></DeviceInformation>";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

const char* const dcap_ns =
    "<DeviceCapability xmlns=\"urn:ieee:std:2030.5:ns\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:ieee:std:2030.5:ns sep.xsd\" href=\"/dcap\">";

TEST(HostileDocuments, GiveTheDocumentedFailures) {
    const Case cases[] = {
        {"internal entity", "<!DOCTYPE t [<!ENTITY x \"boom\">]><Time><quality>&x;</quality></Time>",
         ErrorKind::document, ""},
        {"external entity", "<!DOCTYPE t [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><Time><quality>&x;</quality></Time>",
         ErrorKind::document, ""},
        {"doctype alone", "<!DOCTYPE Time><Time/>", ErrorKind::document, ""},
        {"undeclared entity", "<Time><quality>&x;</quality></Time>", ErrorKind::document,
         "Entity reference not allowed: &x;"},
        {"deep nesting", nested_notifications(40, true), ErrorKind::document,
         "Document nested deeper than 32 elements"},
        {"one level too deep, simple leaf", nested_notifications(33, true), ErrorKind::document,
         "Document nested deeper than 32 elements"},
        {"one level too deep, complex leaf", nested_notifications(33, false), ErrorKind::document,
         "Document nested deeper than 32 elements"},
        {"one byte over 4 MiB", document_of_size(4 * 1024 * 1024 + 1), ErrorKind::document,
         "Document too large: 4194305 bytes (limit 4194304)"},
        {"syntax", "<Time><quality>1</Time>", ErrorKind::document, ""},
        {"two roots", "<Time/><Time/>", ErrorKind::document, ""},
        {"unbound prefix", "<x:Time/>", ErrorKind::document, ""},
        {"simple root SubscribableType", "<SubscribableType>1</SubscribableType>", ErrorKind::document,
         "Invalid root element: SubscribableType"},
        {"primitive root", "<UInt8>1</UInt8>", ErrorKind::document, "Invalid root element: UInt8"},
        {"unknown root", "<foo xmlns=\"urn:x\"/>", ErrorKind::document, "Invalid root element: {urn:x}foo"},
        {"unknown child", std::string(dcap_ns) + "<foo/></DeviceCapability>", ErrorKind::lookup,
         "Unexpected element {urn:ieee:std:2030.5:ns}foo in {urn:ieee:std:2030.5:ns}DeviceCapability"},
        {"child of another class", std::string(dcap_ns) + "<mRID>01</mRID></DeviceCapability>", ErrorKind::lookup,
         "'DeviceCapability' has no member 'mRID'"},
        {"unknown attribute", "<Link href=\"/a\" foo=\"1\"/>", ErrorKind::lookup, "'Link' has no member 'foo'"},
        {"foreign attribute", "<Link xmlns:o=\"urn:o\" href=\"/a\" o:href=\"/b\"/>", ErrorKind::lookup,
         "'Link' has no member '{urn:o}href'"},
        {"all on a plain link", "<DeviceInformationLink href=\"/di\" all=\"1\"/>", ErrorKind::lookup, ""},
        {"pollRate on a list without one", "<IPAddrList all=\"0\" results=\"0\" pollRate=\"5\"/>", ErrorKind::lookup, ""},
        {"wrong type integer", "<Time><quality>high</quality></Time>", ErrorKind::value, ""},
        {"out of range", "<Time><quality>256</quality></Time>", ErrorKind::value, "Value out of range (255)"},
        {"bad boolean", "<EndDevice><enabled>1</enabled></EndDevice>", ErrorKind::value,
         "Can not convert 1 to a bool type"},
        {"bad resource type", "<Notification xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                              "<Resource xsi:type=\"Nope\"/></Notification>", ErrorKind::lookup,
         "Element class Nope not found"},
        {"binary garbage", std::string("<\x01\xff\xfe>", 5), ErrorKind::document, ""},
        {"UTF-16 with a byte order mark", std::string("\xff\xfe<\0T\0/\0>\0", 10), ErrorKind::document,
         "Unsupported encoding: documents are read as UTF-8, US-ASCII or ISO-8859-1"},
        {"declared UTF-16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Time/>", ErrorKind::document,
         "Unsupported encoding: UTF-16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse_content(c.doc);
            ADD_FAILURE() << "no failure";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
            if (!c.message.empty()) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
    }
}

TEST(HostileDocuments, TolerableDocumentsAreRead) {
    auto dcap = parse_content(std::string(dcap_ns) + "<TimeLink href=\"/tm\"/></DeviceCapability>");
    ASSERT_TRUE(dcap);
    EXPECT_EQ(dcap->as_element()->child("TimeLink")->get("href"), "/tm");
    EXPECT_EQ(parse_content(""), nullptr);
    // Predefined entities, character references, comments and CDATA are plain XML.
    auto t = parse_content("<!-- & --><Resource href=\"/a&amp;b&#x41;\"/>");
    EXPECT_EQ(t->as_element()->get("href"), "/a&bA");
    auto d = parse_content("<SupportedLocale><locale><![CDATA[a&b]]></locale></SupportedLocale>");
    EXPECT_EQ(d->as_element()->get("locale"), "a&b");
    // A nesting at the limit is read, down to its deepest member.
    auto deep = parse_content(nested_notifications(32, true));
    const Element* e = deep->as_element();
    for (int level = 2; level < 32; ++level) e = e->child("Resource");
    EXPECT_EQ(e->get("status"), 0);
    EXPECT_NO_THROW(parse_content(nested_notifications(32, false)));
    // So is a document of exactly 4 MiB.
    auto big = parse_content(document_of_size(4 * 1024 * 1024));
    EXPECT_EQ(big->as_element()->get("mfInfo").get<std::string>().size(), 4 * 1024 * 1024 - 56u);
}

TEST(HostileDocuments, ReaderEdgeCases) {
    auto n = parse_content("<Notification xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
                           "<Resource xsi:type=\"DERControl\" href=\"/c\"><mRID>ab</mRID></Resource></Notification>");
    Element* res = n->as_element()->child("Resource");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->type_name(), "DERControl");
    EXPECT_EQ(res->get("mRID"), "AB");
    auto mmr = parse_content("<MirrorMeterReading><Reading><value>1</value></Reading><Reading><value>2</value>"
                             "</Reading></MirrorMeterReading>");
    EXPECT_EQ(mmr->as_element()->child("Reading")->get("value"), 2);
    auto curve = parse_content("<DERCurve>" + [] {
        std::string s;
        for (int i = 0; i < 11; ++i) s += "<CurveData><xvalue>" + std::to_string(i) + "</xvalue><yvalue>1</yvalue></CurveData>";
        return s;
    }() + "</DERCurve>");
    EXPECT_EQ(curve->as_element()->items("CurveData").size(), 11u);
    auto tl = parse_content("<TimeLink href=\"/tm\"/>");
    EXPECT_EQ(tl->as_element()->to_xml_str(), "<TimeLink href=\"/tm\" />");
    auto pst = parse_content("<PowerSourceType>3</PowerSourceType>");
    EXPECT_EQ(pst->as_value()->value(), 3);
    auto cs = parse_content("<ConnectStatusType><dateTime>0</dateTime><value>01</value></ConnectStatusType>");
    EXPECT_EQ(cs->as_element()->get("value"), 1);
    EXPECT_EQ(cs->as_element()->to_xml_str(), "<ConnectStatusType><dateTime>0</dateTime><value>01</value></ConnectStatusType>");
    auto ed = parse_content("<EndDeviceListLink href=\"/edev\" all=\"3\"/>");
    EXPECT_EQ(ed->as_element()->get("all"), 3);
    auto dev = parse_content("<EndDevice><lFDI>abcdef</lFDI><sFDI>496806535059</sFDI></EndDevice>");
    EXPECT_EQ(dev->as_element()->get("lFDI"), "ABCDEF");
    EXPECT_EQ(dev->as_element()->get("sFDI"), 496806535059LL);
    // Non-ASCII text is written as character references.
    auto loc = parse_content("<SupportedLocale><locale>\xc3\xa9</locale></SupportedLocale>");
    EXPECT_EQ(loc->as_element()->to_xml_str(), "<SupportedLocale><locale>&#233;</locale></SupportedLocale>");
}

}  // namespace
}  // namespace ieee2030_5
