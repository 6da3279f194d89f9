#include "ieee2030_5/model/catalogue.hpp"

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/names.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace ieee2030_5 {
namespace {

std::vector<std::string> names_of(const std::vector<MemberInfo>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.emplace_back(m.name);
    return out;
}

TEST(Catalogue, FamiliesHaveTheirCounts) {
    std::map<Family, int> counts;
    for (const auto& p : primitive_types()) ++counts[*family_of(p.name)];
    for (const auto& row : type_classes())
        if (row.class_name != "Value" && family_of(row.name) != Family::primitive_type) ++counts[*family_of(row.name)];
    EXPECT_EQ(counts[Family::primitive_type], 24);
    EXPECT_EQ(counts[Family::simple_type], 42);
    EXPECT_EQ(counts[Family::link], 34);
    EXPECT_EQ(counts[Family::list_link], 59);
    EXPECT_EQ(counts[Family::list], 51);
    EXPECT_EQ(counts[Family::resource], 89);
    EXPECT_EQ(counts[Family::complex_type], 50);
    EXPECT_EQ(element_classes().size(), 283u);
}

TEST(Catalogue, TypeTableRowsAndDocumentRoots) {
    EXPECT_EQ(type_classes().size(), 361u);
    int roots = 0;
    for (const auto& row : type_classes()) roots += row.base_element;
    EXPECT_EQ(roots, 324);
    EXPECT_FALSE(find_type("SubscribableType")->base_element);
    EXPECT_FALSE(find_type("UInt8")->base_element);
    EXPECT_TRUE(find_type("TimeType")->base_element);
    EXPECT_EQ(find_type("xs:boolean")->class_name, "Value");
    EXPECT_EQ(find_type("xs:hexBinary")->args.vtype, "hexBinary");
    EXPECT_EQ(find_type("xs:hexBinaryStr"), nullptr);
}

TEST(Catalogue, FamilyRulesHoldForEveryClass) {
    for (const ClassInfo* c : element_classes()) {
        std::string n(c->name);
        SCOPED_TRACE(n);
        switch (c->family) {
            case Family::link:
                EXPECT_TRUE(n.ends_with("Link"));
                EXPECT_EQ(names_of(c->attributes), (std::vector<std::string>{"href"}));
                EXPECT_TRUE(c->elements.empty());
                break;
            case Family::list_link:
                EXPECT_TRUE(n.ends_with("ListLink"));
                EXPECT_EQ(names_of(c->attributes), (std::vector<std::string>{"href", "all"}));
                EXPECT_TRUE(c->elements.empty());
                break;
            case Family::list:
                EXPECT_TRUE(n.ends_with("List"));
                if (n != "List" && n != "SubscribableList") {
                    ASSERT_EQ(c->own_element_count, 1u);
                    EXPECT_TRUE(c->elements.back().list);
                }
                break;
            case Family::resource: EXPECT_EQ(c->attributes.front().name, "href"); break;
            case Family::complex_type: EXPECT_TRUE(c->attributes.empty()); break;
            default: ADD_FAILURE();
        }
    }
    int with_poll_rate = 0;
    for (const ClassInfo* c : element_classes())
        if (c->family == Family::list && c->attribute("pollRate")) ++with_poll_rate;
    EXPECT_EQ(with_poll_rate, 19);
}

TEST(Catalogue, SimpleTypesRestOnTheirPrimitives) {
    const std::pair<const char*, const char*> bases[] = {
        {"DERControlType", "HexBinary32"}, {"mRIDType", "HexBinary128"}, {"SFDIType", "UInt40"},
        {"TimeType", "Int64"}, {"PowerOfTenMultiplierType", "Int8"}, {"LocaleType", "String42"},
        {"SubscribableType", "UInt8"}, {"RoleFlagsType", "HexBinary16"}, {"SignedPerCent", "Int16"}};
    for (auto [cls, base] : bases) EXPECT_EQ(base_of(cls), base) << cls;
    EXPECT_EQ(base_of("UInt8"), "Value");
    EXPECT_EQ(base_of("Resource"), "Base");
}

TEST(Catalogue, WholeMemberOrders) {
    struct Case {
        const char* cls;
        std::vector<std::string> attributes, elements;
    };
    const Case cases[] = {
        {"Event", {"href", "replyTo", "responseRequired", "subscribable"},
         {"mRID", "description", "version", "creationTime", "EventStatus", "interval"}},
        {"EndDevice", {"href", "subscribable"},
         {"ConfigurationLink", "DERListLink", "deviceCategory", "DeviceInformationLink", "DeviceStatusLink",
          "FileStatusLink", "IPInterfaceListLink", "lFDI", "LoadShedAvailabilityListLink", "LogEventListLink",
          "PowerStatusLink", "sFDI", "changedTime", "enabled", "FlowReservationRequestListLink",
          "FlowReservationResponseListLink", "FunctionSetAssignmentsListLink", "postRate", "RegistrationLink",
          "SubscriptionListLink"}},
        {"LogEventList", {"href", "subscribable", "all", "results", "pollRate"}, {"LogEvent"}},
        {"MirrorUsagePoint", {"href"},
         {"mRID", "description", "version", "roleFlags", "serviceCategoryKind", "status", "deviceLFDI",
          "MirrorMeterReading", "postRate"}},
        {"Reading", {"href", "subscribable"},
         {"consumptionBlock", "qualityFlags", "timePeriod", "touTier", "value", "localID"}},
        {"MeterReading", {"href"},
         {"mRID", "description", "version", "RateComponentListLink", "ReadingLink", "ReadingSetListLink",
          "ReadingTypeLink"}},
        {"FunctionSetAssignments", {"href", "subscribable"},
         {"CustomerAccountListLink", "DemandResponseProgramListLink", "DERProgramListLink", "FileListLink",
          "MessagingProgramListLink", "PrepaymentListLink", "ResponseSetListLink", "TariffProfileListLink",
          "TimeLink", "UsagePointListLink", "mRID", "description", "version"}},
        {"TextResponse", {"href"}, {"createdDateTime", "endDeviceLFDI", "status", "subject"}},
        {"HistoricalReading", {"href"},
         {"mRID", "description", "version", "BillingReadingSetListLink", "ReadingTypeLink"}},
        {"PowerFactorWithExcitation", {}, {"displacement", "excitation", "multiplier"}},
        {"ConnectStatusType", {}, {"dateTime", "value"}},
    };
    for (const auto& c : cases) {
        const ClassInfo* k = find_class(c.cls);
        ASSERT_NE(k, nullptr) << c.cls;
        EXPECT_EQ(names_of(k->attributes), c.attributes) << c.cls;
        EXPECT_EQ(names_of(k->elements), c.elements) << c.cls;
    }
    const MemberInfo* curve = find_class("DERCurve")->element("CurveData");
    EXPECT_EQ(curve->max_occurs, "10");
    EXPECT_TRUE(curve->list);
    EXPECT_EQ(find_class("RespondableResource")->attribute("responseRequired")->default_value, 0);
    EXPECT_EQ(find_class("DERCapability")->element("modesSupported")->vtype->type_name, "DERControlType");
}

TEST(Catalogue, MemberOfTablesHold) {
    // (class, member, member's class): a sample of the "member of" columns.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"DERControlBase", "opModVoltVar", "DERCurveLink"}, {"DERControlBase", "opModWattPF", "DERCurveLink"},
        {"DER", "CurrentDERProgramLink", "CurrentDERProgramLink"}, {"DeviceStatus", "TimeLink", "TimeLink"},
        {"DERSettings", "setMaxA", "CurrentRMS"}, {"DERStatus", "storConnectStatus", "ConnectStatusType"},
        {"LoadShedAvailability", "sheddablePower", "ActivePower"}, {"Prepayment", "UsagePoint", "UsagePoint"},
        {"IPInterface", "LLInterfaceListLink", "LLInterfaceListLink"}, {"PEVInfo", "energyRequestNow", "RealEnergy"},
        {"Notification", "Resource", "Resource"}, {"LLInterface", "loWPAN", "loWPAN"}};
    for (auto [cls, member, type] : cases) {
        const MemberInfo* m = find_class(cls)->element(member);
        ASSERT_NE(m, nullptr) << cls << "." << member;
        EXPECT_TRUE(m->complex);
        EXPECT_EQ(m->type, type);
    }
    EXPECT_TRUE(find_class("Prepayment")->element("UsagePoint")->list);
    EXPECT_EQ(find_class("CustomerAccount")->element("currency")->type, "UInt16");
    EXPECT_EQ(find_class("TariffProfile")->element("currency")->type, "CurrencyCode");
}

TEST(Catalogue, RegistryKnowsEveryElementNameAndDuplicatesAgree) {
    std::map<std::string, std::set<std::string>> declared;  // name -> distinct descriptors
    std::map<std::string, std::set<std::string>> handling;  // name -> complex/class
    for (const ClassInfo* c : element_classes()) {
        for (const auto& m : c->elements) {
            std::string n(m.name);
            declared[n].insert(std::string(m.type) + "/" + std::string(m.min_occurs) + "/" + std::string(m.max_occurs));
            handling[n].insert(m.complex ? std::string(m.type) : std::string("simple"));
            ASSERT_NE(registry_element(m.name), nullptr);
        }
    }
    int duplicates = 0;
    for (auto& [n, d] : declared) {
        duplicates += d.size() > 1;
        EXPECT_EQ(handling[n].size(), 1u) << n;
    }
    EXPECT_EQ(duplicates, 22);
    EXPECT_EQ(registry_element_count(), declared.size());
}

TEST(Catalogue, NamedMembersExist) {
    for (const auto& u : names::used_members) {
        const ClassInfo* c = find_class(u.cls);
        ASSERT_NE(c, nullptr) << u.cls;
        EXPECT_TRUE(c->attribute(u.member) || c->element(u.member)) << u.cls << "." << u.member;
    }
}

}  // namespace
}  // namespace ieee2030_5
