#include "dashboard/dureza/physics/sources.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/temp_home.hpp"

namespace dash::dureza::physics {
namespace {

std::string grid_profile(int rows) {
    std::string s = "title\nt,f,a,b,c\n";
    for (int k = 0; k < rows; ++k)
        s += std::to_string(k) + "," + std::to_string(59.0 + k % 10) + ",1.0,0.5,0.25\n";
    return s;
}

TEST(CsvSource, RowIsSecondsIntoTheDayModuloRows) {
    auto table =
        std::make_shared<const ProfileTable>(grid_profile(3600), AcCsvSource::column_names());
    std::int64_t secs = 35400;  // 09:50:00
    AcCsvSource src([&] { return secs; }, table);
    EXPECT_EQ(src.current_row(), 3000u);
    EXPECT_EQ(src.value("time"), 3000.0);
    EXPECT_EQ(src.value("freq"), 59.0);
    secs = 35401;
    EXPECT_EQ(src.value("freq"), 60.0);
    EXPECT_EQ(src.get().at("voltage_c"), 0.25);
    EXPECT_EQ(src.value("nope"), std::nullopt);
}

TEST(CsvSource, OneRowHoldsAllDay) {
    auto table = std::make_shared<const ProfileTable>("x\ny\n0,60.0,1.0,1.0,1.0\n\n",
                                                      AcCsvSource::column_names());
    for (std::int64_t s : {0, 35400, 86399}) {
        AcCsvSource src([s] { return s; }, table);
        EXPECT_EQ(src.value("freq"), 60.0);
        EXPECT_EQ(src.value("voltage_b"), 1.0);
    }
}

TEST(CsvSource, BadRowsYieldNothing) {
    struct Case {
        const char* text;
        const char* column;
    } cases[] = {
        {"x\ny\n", "irradiance"},         // no data rows
        {"x\ny\n0\n", "irradiance"},      // missing column
        {"x\ny\n0,abc\n", "irradiance"},  // not a number
        {"x\ny\n0,nan\n", "irradiance"},  // not finite
        {"x\ny\n0,12x\n", "irradiance"},  // trailing garbage
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = std::make_shared<const ProfileTable>(c.text, IrrCsvSource::column_names());
        IrrCsvSource src([] { return 0; }, t);
        EXPECT_EQ(src.value(c.column), std::nullopt);
    }
}

TEST(ConstSources, StartValuesAndClamping) {
    AcConstSource ac;
    EXPECT_EQ(ac.value("freq"), 60.0);
    for (auto n : {"voltage_a", "voltage_b", "voltage_c"}) EXPECT_EQ(ac.value(n), 0.0);
    IrrConstSource irr;
    EXPECT_EQ(irr.value("irradiance"), 0.0);
    EXPECT_TRUE(irr.set(2000.0));
    EXPECT_EQ(irr.value("irradiance"), 1500.0);
    EXPECT_TRUE(irr.set(-3.0));
    EXPECT_EQ(irr.get(), 0.0);
    EXPECT_FALSE(irr.set(NAN));
    EXPECT_EQ(irr.get(), 0.0);
    EXPECT_EQ(clamp_irradiance(800.0), 800.0);
    EXPECT_EQ(clamp_irradiance(INFINITY), std::nullopt);
}

TEST(SharedProfile, OneTablePerFileAndOpenFailure) {
    kovadash_test::TempDir dir;
    auto path = dir.path() / "irradiance.csv";
    std::ofstream(path) << "x\ny\n0,5\n1,6\n";
    auto a = shared_profile(path, IrrCsvSource::column_names());
    auto b = shared_profile(path, IrrCsvSource::column_names());
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->rows(), 2u);
    EXPECT_THROW(shared_profile(dir.path() / "missing.csv", IrrCsvSource::column_names()),
                 ProfileError);
}

TEST(SharedProfile, GeneratedDayProfilesHaveOneRowPerSecond) {
    auto ac = shared_profile(profiles_dir() / kAcProfileFile, AcCsvSource::column_names());
    auto irr = shared_profile(profiles_dir() / kIrrProfileFile, IrrCsvSource::column_names());
    ASSERT_EQ(ac->rows(), 86400u);
    ASSERT_EQ(irr->rows(), 86400u);
    for (std::size_t r = 0; r < ac->rows(); r += 97) {
        EXPECT_GT(ac->cell(r, 1), 59.5);  // enter-service window of the built-in devices
        EXPECT_LT(ac->cell(r, 1), 60.1);
        for (std::size_t c = 2; c < 5; ++c) {
            EXPECT_GT(ac->cell(r, c), 0.917);
            EXPECT_LT(ac->cell(r, c), 1.05);
        }
        EXPECT_GE(irr->cell(r, 1), 0.0);
        EXPECT_LE(irr->cell(r, 1), 1500.0);
    }
    EXPECT_EQ(irr->cell(0, 1), 0.0);        // night
    EXPECT_GT(irr->cell(35400, 1), 300.0);  // 09:50, where the simulated day starts
}

}  // namespace
}  // namespace dash::dureza::physics
