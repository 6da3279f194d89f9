#include "ieee2030_5/model/element.hpp"

#include "ieee2030_5/model/dict_text.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <gtest/gtest.h>

namespace ieee2030_5 {
namespace {

using dash::Json;

std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const ModelError& e) {
        return e.what();
    }
    return "<no failure>";
}

ElementPtr parse(std::string_view xml) {
    auto obj = parse_content(xml);
    EXPECT_TRUE(obj && obj->as_element());
    return ElementPtr(obj.release()->as_element());
}

ElementPtr locale_list() {
    return create_element_from_dict(Json::parse(R"({"SupportedLocaleList": {
        "href": "/loc", "all": 2, "results": 2,
        "SupportedLocale": [{"href": "/loc/1", "locale": "en_US"}, {"href": "/loc/2"}]}})"));
}

TEST(Element, DictTextOfSupportedLocaleListIsTheFifteenLines) {
    const char* expected =
        "{\n"
        "  'href': '/loc',\n"
        "  'all': 2,\n"
        "  'results': 2,\n"
        "  'SupportedLocale': [\n"
        "    {\n"
        "      'href': '/loc/1',\n"
        "      'locale': 'en_US'\n"
        "    },\n"
        "    {\n"
        "      'href': '/loc/2',\n"
        "      'locale': None\n"
        "    }\n"
        "  ]\n"
        "}";
    EXPECT_EQ(locale_list()->to_dict_str(), expected);
}

TEST(Element, XmlOfSupportedLocaleListIsOneLine) {
    EXPECT_EQ(locale_list()->to_xml_str(),
              "<SupportedLocaleList href=\"/loc\" all=\"2\" results=\"2\">"
              "<SupportedLocale href=\"/loc/1\"><locale>en_US</locale></SupportedLocale>"
              "<SupportedLocale href=\"/loc/2\" /></SupportedLocaleList>");
}

TEST(Element, PrettyPrintIndentsTwoBlanksPerLevel) {
    EXPECT_EQ(locale_list()->to_xml_str({}, true),
              "<SupportedLocaleList href=\"/loc\" all=\"2\" results=\"2\">\n"
              "  <SupportedLocale href=\"/loc/1\">\n"
              "    <locale>en_US</locale>\n"
              "  </SupportedLocale>\n"
              "  <SupportedLocale href=\"/loc/2\" />\n"
              "</SupportedLocaleList>\n");
    EXPECT_EQ(make_element("TimeLink")->to_xml_str({}, true), "<TimeLink />");
}

TEST(Element, ListLinkDictTextIsOneLine) {
    auto fsa = make_element("FunctionSetAssignments");
    auto& link = fsa->make_child("DERProgramListLink");
    link.set("href", "/derp");
    link.set("all", 1);
    EXPECT_EQ(link.to_dict_str("DERProgramListLink", "  "),
              "  'DERProgramListLink': {'href': '/derp', 'all': 1}");
    auto sub = make_element("SubscribableList");
    EXPECT_EQ(sub->to_dict_str(),
              "{\n  'href': None,\n  'subscribable': 0,\n  'all': None,\n  'results': None\n}");
    auto list = make_element("DERProgramList");
    EXPECT_NE(list->to_dict_str().find("'DERProgram': []"), std::string::npos);
}

TEST(Element, CreateFromDictGivesListLinkWithHrefFirst) {
    auto link = create_element_from_dict(Json::parse(R"({"DERProgramListLink": {"all": 1, "href": "/derp"}})"));
    EXPECT_EQ(link->to_xml_str(), "<DERProgramListLink href=\"/derp\" all=\"1\" />");
    auto di = create_element_from_dict(Json::parse(R"({"DeviceInformationLink": {"href": "/di", "all": 1}})"));
    EXPECT_EQ(di->to_xml_str(), "<DeviceInformationLink href=\"/di\" />");
}

TEST(Element, DefaultsAreHeldAndNotWritten) {
    auto t = make_element("Time");
    Json d = t->to_dict();
    EXPECT_EQ(d["pollRate"], 900);
    for (auto& [k, v] : d.items()) {
        if (k != "pollRate") {
            EXPECT_TRUE(v.is_null()) << k;
        }
    }
    auto list = parse("<DERProgramList all=\"0\" results=\"0\"/>");
    EXPECT_EQ(list->get("pollRate"), 900);
    EXPECT_EQ(list->to_xml_str(), "<DERProgramList all=\"0\" results=\"0\" />");
    list->set("pollRate", 10);
    EXPECT_EQ(list->to_xml_str(), "<DERProgramList all=\"0\" results=\"0\" pollRate=\"10\" />");
    // responseRequired is written whenever it is not null, "00" for its default 0.
    auto ctl = make_element("DERControl");
    EXPECT_EQ(ctl->to_xml_str(), "<DERControl responseRequired=\"00\" />");
    ctl->set("responseRequired", nullptr);
    EXPECT_EQ(ctl->to_xml_str(), "<DERControl />");
    ctl->set("subscribable", 1);
    EXPECT_EQ(ctl->to_xml_str(), "<DERControl subscribable=\"1\" />");
}

TEST(Element, MemberOrderFollowsTheBaseChain) {
    auto dc = make_element("DeviceCapability");
    std::vector<std::string> expected = {
        "href", "pollRate", "CustomerAccountListLink", "DemandResponseProgramListLink",
        "DERProgramListLink", "FileListLink", "MessagingProgramListLink", "PrepaymentListLink",
        "ResponseSetListLink", "TariffProfileListLink", "TimeLink", "UsagePointListLink",
        "EndDeviceListLink", "MirrorUsagePointListLink", "SelfDeviceLink"};
    EXPECT_EQ(dc->get_properties(), expected);
    auto mmr = create_element_from_dict(Json::parse(R"({"MirrorMeterReading": {
        "ReadingType": {"uom": 38}, "MirrorReadingSet": [{"href": "/s"}], "mRID": "AB", "description": "d"}})"));
    EXPECT_EQ(mmr->to_xml_str(), "<MirrorMeterReading><mRID>AB</mRID><description>d</description>"
                                 "<MirrorReadingSet href=\"/s\" /><ReadingType><uom>38</uom></ReadingType>"
                                 "</MirrorMeterReading>");
}

TEST(Element, FromDictFailuresNameClassAndMember) {
    EXPECT_EQ(message_of([] {
                  create_element_from_dict(Json::parse(R"({"DERProgramList": {"DERProgram": {"href": "/p"}}})"));
              }),
              "Expected list in dict for DERProgram in DERProgram");
    EXPECT_EQ(message_of([] { create_element_from_dict(Json::parse(R"({"DERProgram": {"mRID": ["A"]}})")); }),
              "Unexpected list in dict for None in mRID");
    EXPECT_EQ(message_of([] { create_element_from_dict(Json::parse(R"({"MirrorMeterReading": {"Reading": [{}]}})")); }),
              "Unexpected list in dict for Reading in Reading");
    EXPECT_EQ(message_of([] { create_element_from_dict(Json::parse(R"({"DERCurve": {"CurveData": {"xvalue": 1}}})")); }),
              "Expected list in dict for CurveData in CurveData");
    EXPECT_EQ(message_of([] { create_element_from_dict(Json::parse(R"({"DER": {"DERCapabilityLink": "x"}})")); }),
              "DERCapabilityLink in DER is a str!!!!");
    EXPECT_EQ(message_of([] { create_element_from_dict(Json::parse(R"({"Nope": {}})")); }),
              "Element class Nope not found");
    // Unknown keys and nulls are ignored.
    auto di = create_element_from_dict(Json::parse(R"({"DERCapability": {"subscribable": 1, "href": "/c", "type": null}})"));
    EXPECT_EQ(di->to_xml_str(), "<DERCapability href=\"/c\" />");
}

TEST(Element, DefaultDerControlWritesChildrenInDescriptorOrder) {
    auto c = create_element_from_dict(Json::parse(R"({"DefaultDERControl": {
        "href": "/dderc", "subscribable": 1, "mRID": "13000019", "description": "Default DER Control",
        "version": 1, "setESDelay": 500, "setESHighFreq": 6010, "setESHighVolt": 105,
        "setESLowFreq": 5950, "setESLowVolt": 92, "setESRampTms": 100, "setESRandomDelay": 0,
        "DERControlBase": {"opModConnect": true, "opModEnergize": true,
            "opModFixedPFInjectW": {"displacement": 900, "excitation": true, "multiplier": -3}}}})"));
    EXPECT_EQ(c->to_xml_str(namespace_root_attributes()),
              "<DefaultDERControl xmlns=\"urn:ieee:std:2030.5:ns\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" href=\"/dderc\" subscribable=\"1\">"
              "<mRID>13000019</mRID><description>Default DER Control</description><version>1</version>"
              "<DERControlBase><opModConnect>true</opModConnect><opModEnergize>true</opModEnergize>"
              "<opModFixedPFInjectW><displacement>900</displacement><excitation>true</excitation>"
              "<multiplier>-3</multiplier></opModFixedPFInjectW></DERControlBase>"
              "<setESDelay>500</setESDelay><setESHighFreq>6010</setESHighFreq><setESHighVolt>105</setESHighVolt>"
              "<setESLowFreq>5950</setESLowFreq><setESLowVolt>92</setESLowVolt><setESRampTms>100</setESRampTms>"
              "<setESRandomDelay>0</setESRandomDelay></DefaultDERControl>");
}

TEST(Element, ActivePowerOutOfRangeFailsOnWriting) {
    auto p = make_element("ActivePower");
    p->set("value", 40000);
    p->set("multiplier", 0);
    EXPECT_EQ(message_of([&] { p->to_xml_str(); }), "Value out of range (32767)");
    p->set("value", 4000);
    p->set("multiplier", 1);
    EXPECT_EQ(p->to_xml_str(), "<ActivePower><multiplier>1</multiplier><value>4000</value></ActivePower>");
}

}  // namespace
}  // namespace ieee2030_5
