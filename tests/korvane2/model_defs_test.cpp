#include "korvane2/model_defs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/platform.hpp"
#include "korvane2/error.hpp"
#include "support.hpp"
#include "support/temp_home.hpp"

namespace korvane2 {
namespace {

const char* kDef = R"({"id": 64001, "group": {"name": "x", "type": "group", "points": [
    {"name": "ID", "type": "uint16", "value": 64001}, {"name": "L", "type": "uint16"}]}})";

TEST(ModelDefs, DefaultPathIsTheProgramModelsFolder) {
    set_model_defs_path({});
    EXPECT_TRUE(get_model_defs_path().empty());
    EXPECT_THROW(get_model_def(1), KorvaneError);
    set_model_defs_path({dash::platform::program_dir() / "models"});
    // "models" holds its files in its "json" subfolder.
    EXPECT_EQ((*get_model_def(701))["group"]["name"], "DERMeasureAC");
    EXPECT_EQ(get_model_def("701"), get_model_def(701));  // cached
    EXPECT_EQ(get_model_def(Json(701)), get_model_def(Json("701")));
}

TEST(ModelDefs, SearchesFoldersInOrderAndReportsFaults) {
    kovadash_test::TempDir a, b;
    dash::write_file_atomic(b.path() / "model_64001.json", kDef);
    set_model_defs_path({a.path(), b.path()});
    EXPECT_EQ((*get_model_def(64001))["id"], 64001);
    try {
        get_model_def(64002);
        FAIL();
    } catch (const KorvaneError& e) {
        EXPECT_EQ(std::string(e.what()), "Model definition not found for model 64002");
    }
    for (const char* bad : {"x701", "", "701 ", "-1", "70000"})
        EXPECT_THROW(get_model_def(std::string(bad)), KorvaneError) << bad;
    dash::write_file_atomic(a.path() / "model_64003.json", "{not json");
    dash::write_file_atomic(a.path() / "model_64004.json", R"({"id": 64004, "group": {}})");
    dash::write_file_atomic(a.path() / "model_64005.json", kDef);  // holds another id
    EXPECT_THROW(get_model_def(64003), KorvaneError);
    EXPECT_THROW(get_model_def(64004), KorvaneError);
    EXPECT_THROW(get_model_def(64005), KorvaneError);
    // A new path drops the cache.
    set_model_defs_path({a.path()});
    EXPECT_THROW(get_model_def(64001), KorvaneError);
    test::use_program_models();
}

// Lookups and path changes from several threads at once (run under TSan in CI).
TEST(ModelDefs, PathAndCacheAreSharedSafelyByThreads) {
    test::use_program_models();
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (t == 0 && i % 10 == 0) test::use_program_models();
                if (get_model_def(701 + (i % 14))) ++found;
                clear_model_def_cache();
                (void)get_model_defs_path();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found, 200);
}

}  // namespace
}  // namespace korvane2
