#include "korvane2/client.hpp"

#include <gtest/gtest.h>

#include "korvane2/error.hpp"
#include "korvane2/mb.hpp"
#include "support.hpp"

namespace korvane2 {
namespace {

using Req = ImageDevice::Request;

class Client : public ::testing::Test {
protected:
    void SetUp() override { test::use_program_models(); }

    // The three-phase device's register image from 40000.
    static Bytes image() {
        Device dev;
        dev._set_dict(test::builtin_config("three"));
        return encode_device(dev);
    }
};

TEST_F(Client, ScansTheMapFromTheMarker) {
    Bytes img = image();
    // Marker "Kova", model 1 with L 66 (0x42), ... end model 0xFFFF 0x0000.
    EXPECT_EQ((Bytes(img.begin(), img.begin() + 8)),
              (Bytes{'K', 'o', 'v', 'a', 0x00, 0x01, 0x00, 0x42}));
    EXPECT_EQ((Bytes(img.end() - 4, img.end())), (Bytes{0xFF, 0xFF, 0x00, 0x00}));
    ImageDevice dev(img, 40000);
    dev.record = true;
    std::vector<std::string> progress;
    EXPECT_TRUE(dev.scan([&](const std::string& m) {
        progress.push_back(m);
        return true;
    }));
    ASSERT_EQ(dev.model_list().size(), 17u);
    EXPECT_EQ(progress.front(), "Scanning model 1 at 40002");
    EXPECT_EQ(dev.requests[0], (Req{3, 40000, 2}));  // marker
    EXPECT_EQ(dev.requests[1], (Req{3, 40002, 2}));  // ID, L of model 1
    EXPECT_EQ(dev.requests[2], (Req{3, 40004, 66}));
    // Model 30003 (603 registers) is read in requests of at most 125 registers.
    for (const auto& r : dev.requests) EXPECT_LE(r.count, REQ_COUNT_MAX);
    EXPECT_EQ(dev.model(701).point("W").cvalue(), 9800);
    EXPECT_EQ(dev.model(30004).point("Time").stored(), "10:00:00");
}

TEST_F(Client, ScanStopsWhenProgressSaysSo) {
    ImageDevice dev(image(), 40000);
    int calls = 0;
    EXPECT_FALSE(dev.scan([&](const std::string&) { return ++calls < 3; }));
    EXPECT_EQ(dev.model_list().size(), 2u);
}

TEST_F(Client, ScanTriesEachBaseAddress) {
    Bytes img(8, 0);  // nothing at 0..3
    Bytes real = image();
    ImageDevice dev(real, 50000);
    dev.base_addrs = {40000, 50000};  // 40000 lies outside the image: a failed read
    EXPECT_TRUE(dev.scan());
    EXPECT_EQ(dev.base_addr, 50000);
    EXPECT_EQ(dev.model(1).model_addr, 50002);
    ImageDevice none(img, 0);
    try {
        none.scan();
        FAIL();
    } catch (const KorvaneError& e) {
        EXPECT_EQ(std::string(e.what()), "Device marker not found: no marker at 0");
    }
}

TEST_F(Client, KeepsTheDiscoveredLengthAndReportsTheMismatch) {
    // Marker, model 713 with L 9 (one register more than its points), end model.
    Bytes img{'K', 'o', 'v', 'a', 0x02, 0xC9, 0x00, 0x09};
    for (int i = 0; i < 8; ++i) img.insert(img.end(), {0x00, static_cast<std::uint8_t>(i)});
    img.insert(img.end(), {0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00});
    auto dev = decode_device(img, 0);
    Model& m = dev->model(713);
    EXPECT_EQ(m.len(), 9);
    EXPECT_EQ(m.error_info, "Model error: Discovered length 9 does not match computed length 8\n");
    EXPECT_EQ(m.point("SoC").stored(), 2);
    EXPECT_EQ(encode_device(*dev), img);  // the spare register encodes as 0
}

TEST_F(Client, RejectsAMapThatRunsOut) {
    Bytes img{'K', 'o', 'v', 'a', 0x00, 0x01, 0x00, 0x42, 0x00, 0x00};
    EXPECT_THROW(decode_device(img, 40000), KorvaneError);
    Bytes past{'K', 'o', 'v', 'a', 0x00, 0x01, 0xFF, 0xF0};
    EXPECT_THROW(decode_device(past, 65530), KorvaneError);
}

TEST_F(Client, PartialScanReadsOnlyTheFixedPart) {
    ImageDevice dev(image(), 40000);
    dev.record = true;
    EXPECT_TRUE(dev.scan({}, 0, true, false));
    Model& vv = dev.model(705);
    // ID, L and 13 header registers: NPt and NCrv are known, the curves are laid out.
    EXPECT_EQ(vv.find_groups("Crv")->size(), 3u);
    EXPECT_TRUE(vv.point_path("Crv.1.ActPt").stored().is_null());
    vv.read();
    EXPECT_EQ(vv.point_path("Crv.1.ActPt").stored(), 4);
    EXPECT_EQ(dev.requests.back(), (Req{3, vv.model_addr, 64 + 2}));
}

// write() sends each run of contiguous dirty points with function 16, a lone register with
// function 6, splits runs at max_write_count, and clears the flags of what it sent.
TEST_F(Client, WritesDirtyPointsInRuns) {
    ImageDevice dev(image(), 40000);
    dev.scan();
    dev.record = true;
    dev.requests.clear();
    Model& m = dev.model(704);
    for (const char* name : {"WMaxLimPctEna", "WMaxLimPct", "WMaxLimPctRvrt", "VarSetEna"})
        m.point(name).set_value(1);  // an assignment marks the point dirty
    m.point_path("PFWInj.PF").set_cvalue(0.95);
    m.point("WSetEna").store(1);  // a plain store does not
    m.write();
    int base = m.model_addr;
    EXPECT_EQ(dev.requests, (std::vector<Req>{{16, base + 14, 3},    // WMaxLimPctEna..Rvrt
                                              {6, base + 35, 1},     // VarSetEna
                                              {6, base + 59, 1}}));  // PFWInj.PF
    for (Point* p : m.all_points()) EXPECT_FALSE(p->dirty);
    m.read();
    EXPECT_EQ(m.point_path("PFWInj.PF").stored(), 950);

    dev.requests.clear();
    dev.max_write_count = 2;
    for (const char* name : {"WMaxLimPctEna", "WMaxLimPct", "WMaxLimPctRvrt"})
        m.point(name).dirty = true;
    m.write();
    EXPECT_EQ(dev.requests, (std::vector<Req>{{16, base + 14, 2}, {6, base + 16, 1}}));
}

TEST_F(Client, ReadsAndWritesOnePoint) {
    ImageDevice dev(image(), 40000);
    dev.scan();
    dev.record = true;
    dev.requests.clear();
    Model& m = dev.model(703);
    Point& es = m.point("ES");
    Point& hz = m.point("ESHzHi");
    es.set_value(0);
    es.write();
    hz.set_cvalue(60.5);
    hz.write();
    EXPECT_FALSE(es.dirty);
    es.store(7);
    es.read();
    EXPECT_EQ(es.stored(), 0);
    EXPECT_EQ(dev.requests,
              (std::vector<Req>{
                  {6, m.model_addr + 2, 1}, {16, m.model_addr + 5, 2}, {3, m.model_addr + 2, 1}}));
}

TEST_F(Client, WriteSendsNothingWhenAValueDoesNotFit) {
    ImageDevice dev(image(), 40000);
    dev.scan();
    dev.record = true;
    dev.requests.clear();
    Model& m = dev.model(702);
    m.point("WMax").set_value(9000);
    m.point("WOvrExtPF").set_cvalue(-0.1);  // -100 does not fit the uint16 point
    EXPECT_THROW(m.write(), KorvaneError);
    EXPECT_TRUE(dev.requests.empty());
    EXPECT_TRUE(m.point("WMax").dirty);
}

TEST(TraceLine, WritesDirectionAndUpperCaseHex) {
    EXPECT_EQ(trace_line(">", Bytes{0x00, 0x01, 0xAB, 0x0F}), "> 0001AB0F");
    EXPECT_EQ(trace_line("<", Bytes{}), "< ");
}

// A device that claims 65535 points per curve cannot make the library lay out an unbounded
// model: the layout stops at the 16-bit model length with an error.
TEST_F(Client, RefusesCountsThatOverflowTheModel) {
    Bytes img{'K', 'o', 'v', 'a', 0x02, 0xC1, 0x00, 0x0D};  // 705, L 13
    Bytes header(13 * 2, 0);  // Ena, AdptCrvReq, AdptCrvRslt, NPt, NCrv, ...
    header[6] = 0xFF;         // NPt = 65534
    header[7] = 0xFE;
    header[9] = 0x02;  // NCrv = 2
    img.insert(img.end(), header.begin(), header.end());
    img.insert(img.end(), {0xFF, 0xFF, 0x00, 0x00});
    EXPECT_THROW(decode_device(img, 0), KorvaneError);
}

TEST_F(Client, PlainDeviceHasNoClient) {
    Device dev;
    dev._set_dict(test::builtin_config("three"));
    EXPECT_THROW(dev.model(1).read(), KorvaneError);
    EXPECT_THROW(dev.read(40000, 2), KorvaneError);
    auto orphan = Model::from_dict(Json{{"ID", 1}}, 0);
    EXPECT_THROW(orphan->write(), KorvaneError);
    ImageDevice img(Bytes(4, 0), 10);
    EXPECT_THROW(img.read(9, 1), KorvaneError);
    EXPECT_THROW(img.read(11, 2), KorvaneError);
    EXPECT_THROW(img.write(12, Bytes(2, 0), 6), KorvaneError);
}

}  // namespace
}  // namespace korvane2
