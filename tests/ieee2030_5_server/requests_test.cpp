#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/atomic_file.hpp"
#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/server/resource_server.hpp"
#include "ieee2030_5/server/store_file.hpp"
#include "support/temp_home.hpp"

namespace srv = ieee2030_5::server;
using dash::Json;

namespace {

const srv::Caller A{"aaaa000000000000000000000000000000000001", 111111111111};
const srv::Caller B{"bbbb000000000000000000000000000000000002", 222222222222};

std::string mirror_usage_point(int readings) {
    std::string xml =
        "<MirrorUsagePoint xmlns=\"urn:ieee:std:2030.5:ns\"><mRID>0600006CC8</mRID>"
        "<description>DER sim 1</description><roleFlags>49</roleFlags>"
        "<serviceCategoryKind>0</serviceCategoryKind><status>1</status>"
        "<deviceLFDI>AAAA000000000000000000000000000000000001</deviceLFDI>";
    for (int k = 1; k <= readings; ++k) {
        xml += "<MirrorMeterReading><mRID>0700006CC8" + std::to_string(10 + k) +
               "</mRID><description>Reading " + std::to_string(k) +
               "</description><ReadingType><accumulationBehaviour>12</accumulationBehaviour>"
               "<commodity>1</commodity><uom>38</uom></ReadingType></MirrorMeterReading>";
    }
    return xml + "</MirrorUsagePoint>";
}

std::string mirror_reading(const std::string& desc, bool type, bool reading) {
    std::string xml =
        "<MirrorMeterReading xmlns=\"urn:ieee:std:2030.5:ns\"><mRID>0700006CC899</mRID>"
        "<description>" +
        desc + "</description>";
    if (reading) xml += "<Reading><value>230</value></Reading>";
    if (type) xml += "<ReadingType><uom>29</uom></ReadingType>";
    return xml + "</MirrorMeterReading>";
}

class Requests : public ::testing::Test {
protected:
    Requests() {
        options_.on_event = [this](const std::string& e) { events_.push_back(e); };
        rs_ = std::make_unique<srv::ResourceServer>(dir_.path() / "server.rsc", options_);
    }

    srv::ReplyRecord send(const std::string& method, const std::string& uri, const srv::Caller& who,
                          const std::string& body = {},
                          const std::string& type = "application/sep+xml") {
        srv::RequestRecord r;
        r.method = method;
        r.uri = uri;
        r.vers = "HTTP/1.1";
        if (!body.empty()) r.set_header("content-type", type);
        r.body = body;
        return rs_->process_http(r, who);
    }
    Json stored(const std::string& path) { return rs_->update_resources().value(path, Json()); }
    std::unique_ptr<ieee2030_5::Object> parsed(const srv::ReplyRecord& r) {
        return ieee2030_5::parse_content(r.content);
    }

    kovadash_test::TempDir dir_;
    srv::ResourceOptions options_;
    std::vector<std::string> events_;
    std::unique_ptr<srv::ResourceServer> rs_;
};

TEST_F(Requests, OnlyTheClientThatReadDcapIsServed) {
    EXPECT_EQ(send("GET", "/edev/1/rg", A).code, 404);  // nobody registered yet
    EXPECT_EQ(send("GET", "/dcap", A).code, 200);
    EXPECT_EQ(send("GET", "/edev/1/rg", B).code, 404);
    const auto rg = send("GET", "/edev/1/rg", A);
    ASSERT_EQ(rg.code, 200);
    EXPECT_NE(rg.content.find("<pIN>284730</pIN>"), std::string::npos) << rg.content;
    // Replies carry the namespace declarations and their length.
    EXPECT_EQ(rg.content.rfind("<Registration xmlns=\"urn:ieee:std:2030.5:ns\" xmlns:xsi=", 0), 0u);
    EXPECT_EQ((*rg.headers)[1], (std::pair<std::string, std::string>{
                                    "Content-Length", std::to_string(rg.content.size())}));
    // An error reply has neither body nor headers.
    const auto nf = send("GET", "/nothing", A);
    EXPECT_EQ(nf.code, 404);
    EXPECT_FALSE(nf.headers);
    EXPECT_TRUE(nf.content.empty());
}

TEST_F(Requests, EdevRecordsOnlyTheServedLfdiAndATakeoverIsReported) {
    send("GET", "/dcap", A);
    send("GET", "/edev", A);
    Json ed = stored("/edev/1")["EndDevice"];
    EXPECT_EQ(ed["sFDI"], A.sfdi);
    EXPECT_EQ(ed["lFDI"], A.lfdi);
    EXPECT_EQ(send("GET", "/edev", B).code, 200);               // open to any client ...
    EXPECT_EQ(stored("/edev/1")["EndDevice"]["lFDI"], A.lfdi);  // ... without taking the record
    EXPECT_EQ(send("PUT", "/der/1/ders", B, "<DERStatus xmlns=\"urn:ieee:std:2030.5:ns\"/>").code,
              404);
    EXPECT_EQ(send("POST", "/edev/1/lel", B, "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"/>").code,
              404);
    EXPECT_EQ(send("DELETE", "/edev/1/fsa/1/derp/1/derc/1", B).code, 404);
    send("GET", "/dcap", B);
    EXPECT_EQ(stored("/edev/1")["EndDevice"]["sFDI"], B.sfdi);
    EXPECT_FALSE(rs_->update_resources().contains("sfdi"));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back(), "Served identity taken over: sfdi 111111111111 -> sfdi 222222222222");
    EXPECT_EQ(stored("/edev")["EndDeviceList"]["EndDevice"][0]["sFDI"], B.sfdi);
}

TEST_F(Requests, FileIsTheStateAndUnchangedReadsDoNotRewriteIt) {
    namespace fs = std::filesystem;
    const auto file = dir_.path() / "server.rsc";
    send("GET", "/dcap", A);
    send("GET", "/edev", A);
    const auto written = fs::last_write_time(file);
    const std::string bytes = dash::read_file(file);
    for (int i = 0; i < 3; ++i) {
        send("GET", "/dcap", A);
        send("GET", "/edev", A);
        send("GET", "/tm", A);
        send("POST", "/mup/1", A, "<Nothing/>");  // fails before its write
    }
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(dash::read_file(file), bytes);
    // A store put in place by someone else is what the next request reads.
    Json other = srv::from_file(file);
    other["/edev/1/rg"]["Registration"]["pIN"] = 999;
    srv::to_file(other, file);
    EXPECT_NE(send("GET", "/edev/1/rg", A).content.find("<pIN>999</pIN>"), std::string::npos);
}

// A repeated read of an unchanged store may be answered from what was built before; every way
// the store changes shows in the very next read: the file replaced or rewritten in place by
// someone else, a write through a request, a local edit, a change of the served client.
TEST_F(Requests, RepeatedReadsFollowEveryChangeOfTheStore) {
    const auto file = dir_.path() / "server.rsc";
    const auto rewrite_pin = [&](int pin, bool in_place) {
        Json other = srv::from_file(file);
        other["/edev/1/rg"]["Registration"]["pIN"] = pin;
        if (!in_place) return srv::to_file(other, file);
        const std::string bytes = srv::store_to_bytes(other);
        std::FILE* f = std::fopen(file.c_str(), "r+b");  // same inode, truncated and rewritten
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(::ftruncate(::fileno(f), 0), 0);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    };
    const std::string pin_put = R"({"Registration": {"dateTimeRegistered": 1, "pIN": 444444}})";
    const struct {
        const char* how;
        std::function<void()> change;
        std::string expect;
    } cases[] = {
        {"file replaced", [&] { rewrite_pin(1111, false); }, "<pIN>1111</pIN>"},
        {"file rewritten in place", [&] { rewrite_pin(22222, true); }, "<pIN>22222</pIN>"},
        {"PUT", [&] { ASSERT_EQ(send("PUT", "/edev/1/rg", A, pin_put, "application/json").code, 200); },
         "<pIN>444444</pIN>"},
        {"local edit",
         [&] {
             rs_->process_local("/edev/1/rg",
                                R"({"Registration": {"dateTimeRegistered": 1, "pIN": 55}})",
                                "PUT", A);
         },
         "<pIN>55</pIN>"},
    };
    send("GET", "/dcap", A);
    for (const auto& c : cases) {
        const std::string before = send("GET", "/edev/1/rg", A).content;
        EXPECT_EQ(send("GET", "/edev/1/rg", A).content, before) << c.how;
        c.change();
        const std::string after = send("GET", "/edev/1/rg", A).content;
        EXPECT_NE(after.find(c.expect), std::string::npos) << c.how << ": " << after;
    }
    // Another client takes over by reading /dcap: the former one's reads are refused at once.
    ASSERT_EQ(send("GET", "/edev/1/rg", A).code, 200);
    send("GET", "/dcap", B);
    EXPECT_EQ(send("GET", "/edev/1/rg", A).code, 404);
    EXPECT_EQ(send("GET", "/edev/1/rg", B).code, 200);
    // A read of "/edev" from a store without "/edev/1" leaves the store as it was.
    Json without = srv::from_file(file);
    without.erase("/edev/1");
    srv::to_file(without, file);
    EXPECT_EQ(send("GET", "/edev", B).code, 200);
    EXPECT_FALSE(rs_->update_resources().contains("/edev/1"));
}

// A kept GET reply is handed to every reader as one shared record; a change of the store gives
// the next reader a new one and leaves the record an earlier reader still holds as it was.
TEST_F(Requests, KeptReadsAreSharedAndAChangeLeavesTheHeldOneAlone) {
    srv::RequestRecord get;
    get.method = "GET";
    get.uri = "/edev/1/rg";
    send("GET", "/dcap", A);
    const auto first = rs_->process_http_shared(get, A);
    EXPECT_EQ(rs_->process_http_shared(get, A), first);
    EXPECT_EQ(first->code, 200);
    const std::string held = first->content;
    const std::string pin_put = R"({"Registration": {"dateTimeRegistered": 1, "pIN": 444444}})";
    ASSERT_EQ(send("PUT", "/edev/1/rg", A, pin_put, "application/json").code, 200);
    const auto after = rs_->process_http_shared(get, A);
    EXPECT_NE(after, first);
    EXPECT_NE(after->content.find("<pIN>444444</pIN>"), std::string::npos) << after->content;
    EXPECT_EQ(first->content, held);
    EXPECT_EQ(send("GET", "/edev/1/rg", A).content, after->content);
    get.uri = "/nothing";
    EXPECT_EQ(rs_->process_http_shared(get, A)->code, 404);
}

// The store's folder renamed away and another put in its place, or the file deleted and put
// back: the next read follows the file at the store's path each time.
TEST_F(Requests, ReadsFollowTheFileAtItsPathThroughFolderSwapsAndDeletions) {
    namespace fs = std::filesystem;
    const auto data = dir_.path() / "data";
    fs::create_directories(data);
    rs_ = std::make_unique<srv::ResourceServer>(data / "server.rsc", options_);
    const auto with_pin = [&](int pin) {
        Json other = srv::from_file(data / "server.rsc");
        other["/edev/1/rg"]["Registration"]["pIN"] = pin;
        return other;
    };
    const auto pin_read = [&] { return send("GET", "/edev/1/rg", A).content; };
    send("GET", "/dcap", A);
    ASSERT_NE(pin_read().find("<pIN>284730</pIN>"), std::string::npos);

    const Json moved = with_pin(777);
    fs::rename(data, dir_.path() / "old");
    fs::create_directories(data);
    srv::to_file(moved, data / "server.rsc");
    EXPECT_NE(pin_read().find("<pIN>777</pIN>"), std::string::npos);
    srv::to_file(with_pin(888), data / "server.rsc");  // the new folder's later changes too
    EXPECT_NE(pin_read().find("<pIN>888</pIN>"), std::string::npos);

    const Json kept = with_pin(999);
    fs::remove(data / "server.rsc");
    EXPECT_EQ(send("GET", "/edev/1/rg", A).code, 500);
    srv::to_file(kept, data / "server.rsc");
    EXPECT_NE(pin_read().find("<pIN>999</pIN>"), std::string::npos);
}

// Changes that reach the store's path by a way no notice of its own folder reports: a symlink
// on the path, a hard link elsewhere, a folder higher up, a queue that overflowed and dropped
// the folder's own notice. Each read still follows the file at the path.
TEST_F(Requests, ReadsFollowTheFileAtItsPathThroughLinksAndFoldersAboveIt) {
    namespace fs = std::filesystem;
    const auto with_pin = [](const fs::path& from, int pin) {
        Json other = srv::from_file(from);
        other["/edev/1/rg"]["Registration"]["pIN"] = pin;
        return other;
    };
    // Rewrites the file in place, as an editor that keeps the file's inode does.
    const auto write_in_place = [](const Json& store, const fs::path& file) {
        const fs::path scratch = file.string() + ".scratch";
        srv::to_file(store, scratch);
        const std::string bytes = dash::read_file(scratch);
        fs::remove(scratch);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    };
    struct Case {
        const char* what;
        // Makes the folders; gives the store's path for the server.
        std::function<fs::path(const fs::path& base)> prepare;
        // Puts `store` at the store's path by the case's way; gives the real file behind it.
        std::function<fs::path(const fs::path& base, const fs::path& store_path, const Json& store)>
            swap;
    };
    const std::vector<Case> cases = {
        {"store file replaced by a symlink, then its target edited",
         [](const fs::path& b) {
             fs::create_directories(b / "data");
             fs::create_directories(b / "elsewhere");
             return b / "data" / "server.rsc";
         },
         [](const fs::path& b, const fs::path& path, const Json& store) {
             srv::to_file(store, b / "elsewhere" / "real.rsc");
             fs::create_symlink(b / "elsewhere" / "real.rsc", b / "data" / "link.tmp");
             fs::rename(b / "data" / "link.tmp", path);
             return b / "elsewhere" / "real.rsc";
         }},
        {"store file's hard link in another folder edited in place",
         [](const fs::path& b) {
             fs::create_directories(b / "data");
             fs::create_directories(b / "elsewhere");
             return b / "data" / "server.rsc";
         },
         [&](const fs::path& b, const fs::path& path, const Json& store) {
             fs::create_hard_link(path, b / "elsewhere" / "link.rsc");
             write_in_place(store, b / "elsewhere" / "link.rsc");
             return b / "elsewhere" / "link.rsc";
         }},
        {"symlinked folder pointed at another folder",
         [](const fs::path& b) {
             fs::create_directories(b / "one");
             fs::create_directory_symlink(b / "one", b / "data");
             return b / "data" / "server.rsc";
         },
         [](const fs::path& b, const fs::path&, const Json& store) {
             fs::create_directories(b / "two");
             srv::to_file(store, b / "two" / "server.rsc");
             fs::create_directory_symlink(b / "two", b / "link.tmp");
             fs::rename(b / "link.tmp", b / "data");
             return b / "two" / "server.rsc";
         }},
        {"folder above the store's folder renamed away and another put in its place",
         [](const fs::path& b) {
             fs::create_directories(b / "top" / "data");
             return b / "top" / "data" / "server.rsc";
         },
         [](const fs::path& b, const fs::path& path, const Json& store) {
             fs::rename(b / "top", b / "top.old");
             fs::create_directories(path.parent_path());
             srv::to_file(store, path);
             return path;
         }},
        {"notice queue overflowed, then the store's folder swapped",
         [](const fs::path& b) {
             fs::create_directories(b / "data");
             return b / "data" / "server.rsc";
         },
         [](const fs::path& b, const fs::path& path, const Json& store) {
             // More notices than the queue holds (16384 by default), other names only.
             for (int i = 0; i < 9000; ++i) {
                 const auto f = b / "data" / ("f" + std::to_string(i));
                 std::ofstream{f};
                 fs::remove(f);
             }
             fs::rename(b / "data", b / "data.old");
             fs::create_directories(path.parent_path());
             srv::to_file(store, path);
             return path;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kovadash_test::TempDir base;
        const fs::path path = c.prepare(base.path());
        rs_ = std::make_unique<srv::ResourceServer>(path, options_);
        const auto pin_read = [&] { return send("GET", "/edev/1/rg", A).content; };
        send("GET", "/dcap", A);
        ASSERT_NE(pin_read().find("<pIN>284730</pIN>"), std::string::npos);
        const fs::path real = c.swap(base.path(), path, with_pin(path, 777));
        EXPECT_NE(pin_read().find("<pIN>777</pIN>"), std::string::npos);
        // Another length, so that even a change within the file time's tick shows in the size.
        write_in_place(with_pin(real, 88888), real);
        EXPECT_NE(pin_read().find("<pIN>88888</pIN>"), std::string::npos);
        rs_.reset();
    }
}

// Each store's watch is closed with it, also one given up on a swapped folder: a restarting
// server leaks no descriptor.
TEST_F(Requests, StoresCloseTheirWatches) {
    namespace fs = std::filesystem;
    const auto open_fds = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    rs_.reset();
    const auto before = open_fds();
    for (int i = 0; i < 40; ++i) {
        const auto data = dir_.path() / ("d" + std::to_string(i % 2));
        fs::create_directories(data);
        rs_ = std::make_unique<srv::ResourceServer>(data / "server.rsc", options_);
        if (i % 2) {
            fs::rename(data, dir_.path() / "gone");
            // Gives the watch up, then fails on the missing file.
            EXPECT_THROW(rs_->update_resources(), std::system_error);
        }
        ASSERT_NO_THROW(rs_.reset()) << i;
        fs::remove_all(dir_.path() / "gone");
    }
    EXPECT_EQ(open_fds(), before);
}

// A relative store path follows the working folder, as the file's stat() does.
TEST_F(Requests, ARelativeStorePathFollowsTheWorkingFolder) {
    namespace fs = std::filesystem;
    const fs::path before = fs::current_path();
    struct Back {
        fs::path to;
        ~Back() {
            std::error_code ec;
            fs::current_path(to, ec);
        }
    } back{before};
    fs::create_directories(dir_.path() / "one");
    fs::create_directories(dir_.path() / "two");
    fs::current_path(dir_.path() / "one");
    rs_ = std::make_unique<srv::ResourceServer>("server.rsc", options_);
    send("GET", "/dcap", A);
    ASSERT_EQ(send("GET", "/edev/1/rg", A).code, 200);  // a read after the GET's own write
    Json other = srv::from_file("server.rsc");
    other["/edev/1/rg"]["Registration"]["pIN"] = 777;
    srv::to_file(other, dir_.path() / "two" / "server.rsc");
    fs::current_path(dir_.path() / "two");
    EXPECT_NE(send("GET", "/edev/1/rg", A).content.find("<pIN>777</pIN>"), std::string::npos);
}

TEST_F(Requests, TimeIsCurrentAndWithoutNamespaces) {
    send("GET", "/dcap", A);
    const auto tm = send("GET", "/tm", A);
    ASSERT_EQ(tm.code, 200);
    EXPECT_EQ(tm.content.rfind("<Time href=\"/tm\"", 0), 0u) << tm.content;
    EXPECT_EQ(tm.content.find("xmlns"), std::string::npos) << tm.content;
    auto obj = parsed(tm);
    auto& t = static_cast<ieee2030_5::Element&>(*obj);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_NEAR(t.get("currentTime").get<double>(), now, 5);
    EXPECT_EQ(t.get("currentTime"), t.get("localTime"));
}

TEST_F(Requests, ListsArePagedByStartAndLimit) {
    send("GET", "/dcap", A);
    for (int i = 0; i < 3; ++i)
        send("POST", "/edev/1/lel", A, "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"/>");
    struct Case {
        const char* query;
        std::size_t items;
        int results;
    } cases[] = {{"", 3, 3},     {"?s=0&l=10", 3, 3}, {"?s=1&l=1", 1, 1},
                 {"?s=2", 1, 1}, {"?l=0", 0, 0},      {"?s=9&l=2", 0, 0}};
    for (const auto& c : cases) {
        const auto r = send("GET", std::string("/edev/1/lel") + c.query, A);
        ASSERT_EQ(r.code, 200) << c.query;
        auto obj = parsed(r);
        auto& list = static_cast<ieee2030_5::Element&>(*obj);
        EXPECT_EQ(list.items("LogEvent").size(), c.items) << c.query;
        EXPECT_EQ(list.get("results"), c.results) << c.query;
        EXPECT_EQ(list.get("all"), 3) << c.query;
    }
    const auto page = parsed(send("GET", "/edev/1/lel?s=1&l=1", A));
    EXPECT_EQ(static_cast<ieee2030_5::Element&>(*page).items("LogEvent")[0]->get("href"),
              "/edev/1/lel/2");
    EXPECT_EQ(stored("/edev/1/lel")["LogEventList"]["all"], 3);  // paging leaves the store
}

TEST_F(Requests, MirrorUsagePointWithElevenReadings) {
    send("GET", "/dcap", A);
    const auto r = send("POST", "/mup", A, mirror_usage_point(11));
    ASSERT_EQ(r.code, 201) << r.msg.value_or("");
    EXPECT_EQ(r.headers->back(), (std::pair<std::string, std::string>{"Location", "/mup/1"}));
    EXPECT_TRUE(r.content.empty());
    const Json upt = stored("/upt")["UsagePointList"];
    ASSERT_EQ(upt["UsagePoint"].size(), 1u);
    EXPECT_EQ(upt["UsagePoint"][0]["MeterReadingListLink"]["all"], 11);
    const Json mmr = stored("/upt/1/mmr")["MeterReadingList"]["MeterReading"];
    ASSERT_EQ(mmr.size(), 11u);
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(mmr[k - 1]["href"], "/upt/1/mr/" + std::to_string(k));
    // The list at "/mup" lists the posted point as its one item.
    const auto mup = parsed(send("GET", "/mup", A));
    auto& list = static_cast<ieee2030_5::Element&>(*mup);
    ASSERT_EQ(list.items("MirrorUsagePoint").size(), 1u);
    EXPECT_EQ(list.get("all"), 1);
    EXPECT_EQ(list.items("MirrorUsagePoint")[0]->get("href"), "/mup/1");
    EXPECT_EQ(list.items("MirrorUsagePoint")[0]->items("MirrorMeterReading").size(), 11u);
    // Readings in the list form: numbered and published.
    std::string readings =
        "<MirrorUsagePoint xmlns=\"urn:ieee:std:2030.5:ns\"><mRID>0600006CC8</mRID>";
    for (int k = 1; k <= 2; ++k)
        readings += "<MirrorMeterReading><mRID>0700006CC8" + std::to_string(10 + k) +
                    "</mRID><description>Reading " + std::to_string(k) +
                    "</description><Reading><value>" + std::to_string(100 * k) +
                    "</value></Reading></MirrorMeterReading>";
    readings += "</MirrorUsagePoint>";
    const auto rr = send("POST", "/mup/1", A, readings);
    ASSERT_EQ(rr.code, 201) << rr.msg.value_or("");
    EXPECT_EQ(rr.headers->back().second, "/upt/1/mr");
    EXPECT_EQ(stored("/upt/1/mr/2/r")["Reading"]["value"], 200);
    EXPECT_EQ(stored("/upt/1/mr")["MeterReadingList"]["MeterReading"].size(), 2u);
    EXPECT_EQ(stored("/upt/1/mr")["MeterReadingList"]["all"], 2);
    EXPECT_TRUE(stored("/upt/1/mr/1/rt").contains("ReadingType"));
}

TEST_F(Requests, MirrorUsagePointWithOneReadingUsesTheSingleForm) {
    send("GET", "/dcap", A);
    EXPECT_EQ(send("POST", "/mup/1", A, mirror_reading("W", true, false)).code,
              500);  // before /mup
    ASSERT_EQ(send("POST", "/mup", A, mirror_usage_point(1)).code, 201);
    EXPECT_TRUE(stored("/upt/1/mmr")["MeterReadingList"]["MeterReading"].empty());
    ASSERT_EQ(send("POST", "/mup/1", A, mirror_reading("W", true, false)).code, 201);
    ASSERT_EQ(send("POST", "/mup/1", A, mirror_reading("W", false, true)).code, 201);
    const Json mmr = stored("/upt/1/mmr")["MeterReadingList"]["MeterReading"];
    ASSERT_EQ(mmr.size(), 1u);
    EXPECT_EQ(mmr[0]["href"], "/upt/1/mr/1");
    EXPECT_EQ(stored("/upt/1/mr/1/r")["Reading"]["value"], 230);
    EXPECT_EQ(stored("/upt/1/mr/1/rt")["ReadingType"]["uom"], 29);
    const Json mr = stored("/upt/1/mr")["MeterReadingList"]["MeterReading"];
    ASSERT_EQ(mr.size(), 1u);
    EXPECT_EQ(mr[0]["ReadingTypeLink"]["href"], "/upt/1/mr/1/rt");
    // The wrong kind of body for the form: 500, the file unchanged.
    const std::string before = dash::read_file(dir_.path() / "server.rsc");
    EXPECT_EQ(send("POST", "/mup/1", A, mirror_usage_point(2)).code, 500);
    EXPECT_EQ(dash::read_file(dir_.path() / "server.rsc"), before);
}

TEST_F(Requests, ReadingsPostOfASimulatedDeviceIsEchoedAndNotStored) {
    send("GET", "/dcap", A);
    const Json before = rs_->update_resources();
    const auto r = send("POST", "/config/rsc/mup", A, mirror_usage_point(2));
    ASSERT_EQ(r.code, 200);
    EXPECT_NE(r.content.find("<description>Reading 2</description>"), std::string::npos);
    EXPECT_EQ(rs_->update_resources(), before);
}

// A device's whole list posted through the resource-configuration path is stored at the path it
// names, so the device's next read of that list finds its readings.
TEST_F(Requests, MirrorUsagePointListThroughTheConfigurationPathIsReadBack) {
    send("GET", "/dcap", A);
    const Json usage_points = stored("/upt");
    const std::string list = "<MirrorUsagePointList xmlns=\"urn:ieee:std:2030.5:ns\" all=\"0\" href=\"/mup\">" +
                             mirror_usage_point(2) + "</MirrorUsagePointList>";
    const auto r = send("POST", "/config/rsc/mup", A, list);
    ASSERT_EQ(r.code, 200) << r.msg.value_or("");
    const auto mup = parsed(send("GET", "/mup", A));
    auto& got = static_cast<ieee2030_5::Element&>(*mup);
    ASSERT_EQ(got.items("MirrorUsagePoint").size(), 1u);
    const auto& point = *got.items("MirrorUsagePoint").front();
    ASSERT_EQ(point.items("MirrorMeterReading").size(), 2u);
    EXPECT_EQ(stored("/mup")["MirrorUsagePointList"]["MirrorUsagePoint"][0]["MirrorMeterReading"][1]["description"],
              "Reading 2");
    // Nothing else of the tree changes: the usage points come only from posts to "/mup".
    EXPECT_EQ(stored("/upt"), usage_points);
}

// Through the configuration path a list lands only over a list the tree holds: it neither adds
// paths nor replaces a resource of another kind (the mirror usage point at "/mup/1").
TEST_F(Requests, MirrorUsagePointListThroughTheConfigurationPathStaysOnExistingLists) {
    send("GET", "/dcap", A);
    ASSERT_EQ(send("POST", "/mup", A, mirror_usage_point(2)).code, 201);
    const Json before = rs_->update_resources();
    ASSERT_TRUE(before.contains("/mup/1"));
    const std::string list = "<MirrorUsagePointList xmlns=\"urn:ieee:std:2030.5:ns\" all=\"0\" href=\"/mup\">" +
                             mirror_usage_point(1) + "</MirrorUsagePointList>";
    for (const char* path : {"/config/rsc/mup/1", "/config/rsc/edev/1/mup", "/config/rsc//mup",
                             "/config/rsc/mup/../mup", "/config/rscmup"}) {
        SCOPED_TRACE(path);
        const auto r = send("POST", path, A, list);
        EXPECT_EQ(r.code, 200) << r.msg.value_or("");
        EXPECT_EQ(rs_->update_resources(), before);
    }
}

TEST_F(Requests, LogEventsAndResponsesAreNumberedAndCounted) {
    send("GET", "/dcap", A);
    for (int i = 0; i < 2; ++i) {
        const auto r =
            send("POST", "/edev/1/lel", A, "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"/>");
        ASSERT_EQ(r.code, 200);
        EXPECT_NE(r.content.find("href=\"/edev/1/lel/" + std::to_string(i + 1) + "\""),
                  std::string::npos)
            << r.content;
    }
    const Json lel = stored("/edev/1/lel")["LogEventList"];
    EXPECT_EQ(lel["all"], 2);
    EXPECT_EQ(lel["results"], 2);
    EXPECT_EQ(send("POST", "/edev/9/lel", A, "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"/>").code,
              500);
    for (const char* path : {"/rsp/7", "/rsp"}) {
        ASSERT_EQ(send("POST", path, A,
                       "<Response xmlns=\"urn:ieee:std:2030.5:ns\"><status>1</status></Response>")
                      .code,
                  200);
    }
    const auto rsp = parsed(send("GET", "/rsp", A));
    auto& list = static_cast<ieee2030_5::Element&>(*rsp);
    ASSERT_EQ(list.items("Response").size(), 1u);
    EXPECT_EQ(list.items("Response")[0]->get("href"), "/rsp/1");
    EXPECT_TRUE(stored("/rsp/7").contains("Response"));
}

TEST_F(Requests, PutStoresByPathAndDeleteRemovesControls) {
    send("GET", "/dcap", A);
    const auto put = send(
        "PUT", "/der/1/ders", A,
        "<DERStatus xmlns=\"urn:ieee:std:2030.5:ns\"><readingTime>5</readingTime></DERStatus>");
    ASSERT_EQ(put.code, 200) << put.msg.value_or("");
    EXPECT_NE(put.content.find("href=\"/der/1/ders\""), std::string::npos) << put.content;
    EXPECT_EQ(send("GET", "/der/1/ders", A).content, put.content);
    // Other paths take a JSON {class: fields} only.
    const std::string before = dash::read_file(dir_.path() / "server.rsc");
    EXPECT_EQ(send("PUT", "/x/1", A, "<DERStatus xmlns=\"urn:ieee:std:2030.5:ns\"/>").code, 500);
    EXPECT_EQ(send("PUT", "/x/1", A, R"({"NoSuchClass": {}})", "application/json").code, 500);
    EXPECT_EQ(dash::read_file(dir_.path() / "server.rsc"), before);
    const std::string controls =
        R"({"DERControlList": {"href": "/edev/1/fsa/1/derp/1/derc", "all": 2,
        "results": 2, "DERControl": [{"href": "/c/1", "mRID": "01", "creationTime": 1},
        {"href": "/c/2", "mRID": "02", "creationTime": 1}]}})";
    ASSERT_EQ(send("PUT", "/edev/1/fsa/1/derp/1/derc", A, controls, "application/json").code, 200);
    EXPECT_EQ(send("DELETE", "/elsewhere", A).code, 204);
    EXPECT_EQ(stored("/edev/1/fsa/1/derp/1/derc")["DERControlList"]["all"], 2);
    const auto del = send("DELETE", "/c/1", A);
    EXPECT_EQ(del.code, 204);
    EXPECT_TRUE(del.content.empty());
    const Json derc = stored("/edev/1/fsa/1/derp/1/derc")["DERControlList"];
    EXPECT_EQ(derc["all"], 1);
    ASSERT_EQ(derc["DERControl"].size(), 1u);
    EXPECT_EQ(derc["DERControl"][0]["href"], "/c/2");
    EXPECT_EQ(
        stored(
            "/edev/1/fsa/1/derp")["DERProgramList"]["DERProgram"][0]["DERControlListLink"]["all"],
        1);
}

TEST_F(Requests, FailuresBecomeReplies) {
    send("GET", "/dcap", A);
    struct Case {
        const char* method;
        const char* uri;
        std::string body;
        std::string type;
        int code;
    } cases[] = {
        {"PATCH", "/dcap", "", "", 405},
        {"get", "/dcap", "", "", 405},
        {"POST", "/edev/1/lel", "<LogEvent", "application/sep+xml", 500},
        {"POST", "/edev/1/lel", "<NoSuchThing/>", "application/sep+xml", 500},
        {"POST", "/edev/1/lel", R"({"LogEvent": {}})", "application/json", 500},
        {"POST", "/mup", "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"/>", "application/sep+xml",
         500},
        {"PUT", "/der/1/ders", "{", "application/json", 500},
    };
    for (const auto& c : cases) {
        const auto r = send(c.method, c.uri, A, c.body, c.type);
        EXPECT_EQ(r.code, c.code) << c.method << " " << c.uri << " " << c.body;
        EXPECT_FALSE(r.headers);
    }
    // Only paths are addressed: no key of the store beside them.
    for (const char* method : {"GET", "PUT"}) {
        const auto r =
            send(method, "sfdi", A, method[0] == 'P' ? R"({"EndDevice": {"sFDI": 5}})" : "",
                 "application/json");
        EXPECT_EQ(r.code, 404) << method;
    }
    EXPECT_EQ(stored("/edev/1")["EndDevice"]["sFDI"], A.sfdi);
    srv::RequestRecord bad;  // a request line without three parts
    EXPECT_EQ(rs_->process_http(bad, A).code, 500);
    // A store file that cannot be read answers 500 and the next request is answered again.
    dash::write_file_atomic(dir_.path() / "server.rsc", "garbage");
    EXPECT_EQ(send("GET", "/dcap", A).code, 500);
}

}  // namespace
