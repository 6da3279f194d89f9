// The PICS route over real HTTP with a device opened from a device file.
#include <gtest/gtest.h>

#include "dashboard/kovalib/devices_open.hpp"
#include "dashboard/kovalib/pics_reader.hpp"
#include "support/http_client.hpp"
#include "support/temp_home.hpp"

namespace {

using dash::Json;
using kovadash_test::HttpReply;
using kovadash_test::TestService;
namespace fs = std::filesystem;

class PicsRoute : public ::testing::Test {
protected:
    void TearDown() override { dash::kovalib::devices_close(); }
    std::string open_file_device() {
        HttpReply r = svc.post("/devices/req", dash::json_dumps(Json{
            {"op", "open"},
            {"req", {{"params", {{"type", "file"}, {"filename", "device_1547_three_phase.json"}}}}}}));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["did"].get<std::string>();
    }
    HttpReply pics(const Json& body) { return svc.post("/devices/pics", dash::json_dumps(body)); }

    kovadash_test::TempDir dir{"pics-route"};
    TestService svc;
};

TEST_F(PicsRoute, GeneratesTheWorkbookOfTheOpenDevice) {
    const std::string did = open_file_device();
    const std::string file = (dir.path() / "dut").string();
    HttpReply r = pics({{"filename", file}, {"did", did}, {"product_name", "Inverter X"},
                        {"existing_proj", ""}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), Json({{"status", 200}}));
    dash::kovalib::pics::PICSWorkBook back(file + ".xlsx");
    EXPECT_EQ(back.get_models().size(), 15u);
    EXPECT_EQ(back.load_model(702).value()["WMax"]["max"], 10000);
    auto rows = back.xlsx_iter_rows("Product and Testing Info");
    EXPECT_EQ(rows[3][1], "Inverter X");

    // A control character in a device value: still written, answered with the cells.
    auto dev = dash::kovalib::device_get_by_did(did);
    ASSERT_TRUE(dev);
    dev->use([](korvane2::Device& d) { d.model(1).point("Md").store(std::string("A\0B", 3)); });
    r = pics({{"filename", file + "2.xlsx"}, {"did", did}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body,
              "Illegal character(s) detected in worksheet: 1 row: 5 col:4;  the PICS with an errors "
              "sheet has been generated to aid debugging");
    EXPECT_TRUE(fs::exists(file + "2.xlsx"));
}

TEST_F(PicsRoute, FailuresAnswer400WithTheReason) {
    const std::string file = (dir.path() / "x.xlsx").string();
    struct Case {
        Json body;
        std::string reason_part;
    };
    const Case cases[] = {
        {{{"filename", file}, {"did", "no-such-device"}}, "Device not found"},
        {{{"did", "x"}}, "No file name"},
        {{{"filename", file}, {"test_type", "no_such_template"}}, "PICS Creation Error"},
        {{{"filename", file}, {"parity", "N\x01"}}, "illegal character"},
    };
    for (const Case& c : cases) {
        HttpReply r = pics(c.body);
        EXPECT_EQ(r.status, 400) << c.body.dump();
        EXPECT_NE(r.json().value("reason", "").find(c.reason_part), std::string::npos) << r.body;
    }
    EXPECT_EQ(svc.post("/devices/pics", "not json").status, 400);
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
