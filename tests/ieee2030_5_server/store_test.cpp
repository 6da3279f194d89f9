#include <gtest/gtest.h>

#include "base/atomic_file.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/server/resource_server.hpp"
#include "ieee2030_5/server/store_file.hpp"
#include "support/temp_home.hpp"

namespace srv = ieee2030_5::server;
using dash::Json;

TEST(StoreFile, DefaultTreeFileIsMarkedAndReadsBackToTheSameBytes) {
    kovadash_test::TempDir dir;
    const auto file = dir.path() / "server.rsc";
    srv::ResourceServer rs(file);
    const std::string bytes = dash::read_file(file);
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes[0], '\x17');
    EXPECT_EQ(bytes[1], '\x13');
    EXPECT_EQ(bytes.substr(2, 28), "{'/dcap': {'DeviceCapability");
    const Json store = srv::from_file(file);
    EXPECT_EQ(srv::store_to_bytes(store), bytes);  // no change, same bytes
    // The unmarked text reads back to the same store.
    dash::write_file_atomic(file, bytes.substr(2));
    EXPECT_EQ(srv::from_file(file), store);
}

TEST(StoreFile, RefusesWhatItCannotHold) {
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {std::string("\x17\x14{}", 4), "0x17 then another byte"},
        {"", "empty file"},
        {"[1, 2]", "not a map"},
        {std::string("\x17\x13{'a': '\xff'}", 11), "byte 255"},
        {std::string("\x17\x13{'a': __import__}", 20), "not a literal"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(srv::store_from_bytes(c.bytes), srv::StoreFileError) << c.why;
    EXPECT_THROW(srv::store_to_bytes(Json{{"a", "\xe2\x82\xac"}}),
                 srv::StoreFileError);                                                // euro sign
    EXPECT_THROW(srv::store_to_bytes(Json{{"a", "\xc3\xbf"}}), srv::StoreFileError);  // U+00FF
    // Latin-1 text round-trips.
    const Json latin = {{"a", "caf\xc3\xa9 it's \\ 'q'"}};
    EXPECT_EQ(srv::store_from_bytes(srv::store_to_bytes(latin)), latin);
}

TEST(DefaultTree, EveryEntryBuildsItsResourceAndEndDevicesHoldSfdiZero) {
    kovadash_test::TempDir dir;
    srv::ResourceOptions o;
    o.pin = 111115;
    srv::ResourceServer rs(dir.path() / "server.rsc", o);
    const Json& store = rs.update_resources();
    ASSERT_EQ(store.begin().key(), "/dcap");
    EXPECT_EQ(srv::served_sfdi(store), 0u);
    for (const auto& [path, entry] : store.items()) {
        EXPECT_EQ(path.front(), '/');
        EXPECT_NO_THROW(ieee2030_5::create_element_from_dict(entry)) << path;
    }
    EXPECT_EQ(store["/edev/1"]["EndDevice"]["sFDI"], 0);
    EXPECT_EQ(store["/edev"]["EndDeviceList"]["EndDevice"][0]["sFDI"], 0);
    EXPECT_EQ(store["/edev/1/rg"]["Registration"]["pIN"], 111115);
    EXPECT_EQ(store["/der"]["DERList"]["DER"][0], store["/der/1"]["DER"]);
    const auto dderc = ieee2030_5::create_element_from_dict(store["/edev/1/fsa/1/derp/1/dderc"]);
    const std::string xml = dderc->to_xml_str();
    EXPECT_NE(xml.find("<opModFixedPFInjectW><displacement>900</displacement>"), std::string::npos)
        << xml;
}

TEST(DefaultTree, AStoreWithTheOldSfdiKeyKeepsItInTheEndDevice) {
    kovadash_test::TempDir dir;
    const auto file = dir.path() / "server.rsc";
    srv::ResourceServer rs(file);
    Json old = srv::from_file(file);
    Json with_key = Json::object({{"sfdi", 42}});
    with_key.update(old);
    srv::to_file(with_key, file);
    const Json& store = rs.update_resources();
    EXPECT_FALSE(store.contains("sfdi"));
    EXPECT_EQ(srv::served_sfdi(store), 42u);
}

TEST(DefaultTree, RscPathPieces) {
    EXPECT_EQ(srv::rsc_path("/edev/1/rg"), (std::vector<std::string>{"edev", "1", "rg"}));
    EXPECT_EQ(srv::rsc_path(""), (std::vector<std::string>{""}));
    EXPECT_EQ(srv::rsc_path("/dcap"), (std::vector<std::string>{"dcap"}));
}
