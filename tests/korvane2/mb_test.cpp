#include "korvane2/mb.hpp"

#include <gtest/gtest.h>

#include "korvane2/device.hpp"
#include "korvane2/error.hpp"
#include "support.hpp"

namespace korvane2 {
namespace {

class BuiltinConfig : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { test::use_program_models(); }
};

// dictionary -> device -> register image -> device -> dictionary gives the same dictionary,
// and every value the configuration names survives.
TEST_P(BuiltinConfig, RoundTripsThroughTheRegisterImage) {
    Json cfg = test::builtin_config(GetParam());
    Device dev;
    dev._set_dict(cfg);
    ASSERT_EQ(dev.model_list().size(), 17u);
    for (const auto& m : dev.model_list())
        EXPECT_EQ(m->error_info, "") << m->model_id;
    Bytes image = encode_device(dev);
    auto back = decode_device(image, dev.base_addr);
    ASSERT_EQ(back->model_list().size(), 17u);
    for (std::size_t i = 0; i < dev.model_list().size(); ++i) {
        const Model& a = *dev.model_list()[i];
        const Model& b = *back->model_list()[i];
        EXPECT_EQ(a.model_id, b.model_id);
        EXPECT_EQ(a.model_addr, b.model_addr);
        EXPECT_EQ(a.len(), b.len());
        EXPECT_EQ(b.error_info, "") << b.model_id;
    }
    // The image carries no device name or id: compare the models one by one.
    Json d1 = dev.get_dict()["models"], d2 = back->get_dict()["models"];
    for (std::size_t i = 0; i < d1.size(); ++i)
        EXPECT_TRUE(d1[i] == d2[i]) << "model " << d1[i]["ID"] << " differs";
    EXPECT_EQ(encode_device(*back), image);
}

INSTANTIATE_TEST_SUITE_P(Configs, BuiltinConfig, ::testing::Values("three", "split", "single"));

}  // namespace
}  // namespace korvane2
