#include "ieee2030_5/model/value.hpp"

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

#include <gtest/gtest.h>

namespace ieee2030_5 {
namespace {

using dash::Json;

Value holder(std::string_view type) {
    auto obj = create_element(type);
    return *obj->as_value();
}

struct ReadCase {
    const char* type;
    const char* text;
    Json expected;           // null: the read fails
    const char* message;     // expected failure message, "" when any
};

TEST(Value, ReadsAndBoundsAsTheKindSays) {
    const ReadCase cases[] = {
        {"UInt8", "255", 255, ""},
        {"UInt8", "256", nullptr, "Value out of range (255)"},
        {"UInt8", "-1", nullptr, "Value out of range (0)"},
        {"Int8", "-127", -127, ""},
        {"Int8", "-128", nullptr, "Value out of range (-127)"},
        {"Int16", "-32768", nullptr, "Value out of range (-32767)"},
        {"Int64", "-9223372036854775808", nullptr, "Value out of range (-9223372036854775807)"},
        {"UInt64", "18446744073709551615", 18446744073709551615ULL, ""},
        {"UInt64", "18446744073709551616", nullptr, "Value out of range (18446744073709551615)"},
        {"UInt64", "99999999999999999999999999999999999999999", nullptr, "Value out of range (18446744073709551615)"},
        {"UInt40", "1099511627776", 1099511627776LL, ""},
        {"UInt32", " 5 ", 5, ""},
        {"UInt32", "5.0", nullptr, ""},
        {"UInt32", "", nullptr, ""},
        {"HexBinary16", "00ff", 255, ""},
        {"DERControlType", "1f", 31, ""},
        {"RoleFlagsType", "1F", 31, ""},
        {"HexBinary8", "zz", nullptr, ""},
        {"HexBinary160", "ab12cd", "AB12CD", ""},
        {"xs:boolean", "true", true, ""},
        {"xs:boolean", "false", false, ""},
        {"xs:boolean", "1", nullptr, "Can not convert 1 to a bool type"},
        {"xs:boolean", "True", nullptr, "Can not convert True to a bool type"},
        {"xs:boolean", " true", nullptr, "Can not convert  true to a bool type"},
        {"String32", " a b ", " a b ", ""},
    };
    for (const auto& c : cases) {
        Value v = holder(c.type);
        SCOPED_TRACE(std::string(c.type) + " <- '" + c.text + "'");
        if (!c.expected.is_null()) {
            EXPECT_EQ(v.from_xml_value(c.text), c.expected);
            continue;
        }
        try {
            v.from_xml_value(c.text);
            ADD_FAILURE() << "no failure";
        } catch (const ValueError& e) {
            if (*c.message) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
    }
}

struct WriteCase {
    const char* type;
    Json value;
    const char* expected;  // nullptr: fails
    ErrorKind kind;
};

TEST(Value, WritesAsTheKindSays) {
    const WriteCase cases[] = {
        {"HexBinary16", 49, "0031", {}},
        {"HexBinary8", 0, "00", {}},
        {"HexBinary8", 4660, "1234", {}},
        {"DERControlType", 5, "00000005", {}},
        {"RoleFlagsType", 5, "0005", {}},
        {"HexBinary8", -5, "-05", {}},
        {"HexBinary8", 1.5, nullptr, ErrorKind::type},
        {"HexBinary8", "ab", nullptr, ErrorKind::type},
        {"HexBinary160", "abc", "abc", {}},
        {"mRIDType", "13000019", "13000019", {}},
        {"UInt32", 5, "5", {}},
        {"UInt32", 5.0, "5.0", {}},
        {"UInt32", 2.5, "2.5", {}},
        {"UInt32", -1, nullptr, ErrorKind::value},
        {"UInt32", "5", nullptr, ErrorKind::type},
        {"UInt64", 18446744073709551615ULL, "18446744073709551615", {}},
        {"xs:boolean", true, "true", {}},
        {"xs:boolean", 1, "true", {}},
        {"xs:boolean", 0, "false", {}},
        {"xs:boolean", 2, nullptr, ErrorKind::value},
        {"String32", std::string(40, 'x'), "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", {}},
        {"LocaleType", std::string(50, 'e'), "eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", {}},
    };
    for (const auto& c : cases) {
        Value v = holder(c.type);
        v.set(c.value);
        SCOPED_TRACE(std::string(c.type) + " <- " + c.value.dump());
        if (c.expected) {
            EXPECT_EQ(v.to_xml_value(), c.expected);
            continue;
        }
        try {
            v.to_xml_value();
            ADD_FAILURE() << "no failure";
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
    Value b = holder("xs:boolean");
    b.set(2);
    try {
        b.to_xml_value();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Can not convert 2 to a boolean");
    }
}

TEST(Value, HolderConstructionDefaultsAndForms) {
    Value with_default(nullptr, "pollRate", ValueArgs{"unsignedInt", {}, {}, {}}, "900");
    EXPECT_EQ(with_default.value(), 900);
    EXPECT_EQ(with_default.to_dict_str(), "'pollRate': 900");
    EXPECT_EQ(with_default.to_xml_str().value(), "<pollRate>900</pollRate>");
    Value empty(nullptr, "x", ValueArgs{"unsignedInt", {}, {}, {}});
    EXPECT_TRUE(empty.value().is_null());
    EXPECT_FALSE(empty.to_xml_str().has_value());
    EXPECT_EQ(empty.to_dict_str({}, "  "), "  'x': None");
    EXPECT_EQ(empty.text(), "None");
    Json parent = Json::object();
    with_default.to_dict(&parent);
    EXPECT_EQ(parent["pollRate"], 900);
    Value quoted("it's", "d", ValueArgs{"string", {}, {}, {}});
    EXPECT_EQ(quoted.to_dict_str(), "'d': 'it\\'s'");
    Value narrowed(nullptr, "n", ValueArgs{"unsignedInt", {}, 10, {}});
    EXPECT_THROW(narrowed.from_xml_value("11"), ValueError);
    EXPECT_THROW(Value(nullptr, "n", ValueArgs{"float", {}, {}, {}}), LookupError);
    EXPECT_THROW(Value(nullptr, "n", ValueArgs{}), LookupError);
    // A holder without a width cannot write hexadecimal.
    Value hex = holder("xs:hexBinary");
    hex.set(1);
    EXPECT_THROW(hex.to_xml_value(), TypeError);
}

TEST(Value, ReadFailureLeavesTheHolderAsItWas) {
    auto obj = parse_content("<TimeType>5</TimeType>");
    ASSERT_TRUE(obj && obj->as_value());
    EXPECT_EQ(obj->as_value()->value(), 5);
    Value v = holder("UInt8");
    v.set(7);
    EXPECT_THROW(v.from_xml_text("300"), ValueError);
    EXPECT_EQ(v.value(), 7);
    v.from_xml_text(std::nullopt);
    EXPECT_TRUE(v.value().is_null());
}

}  // namespace
}  // namespace ieee2030_5
