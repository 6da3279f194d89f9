#include "ieee2030_5/server/wire.hpp"

#include "ieee2030_5/server/records.hpp"

#include <gtest/gtest.h>

namespace srv = ieee2030_5::server;

TEST(Wire, HeadEndsAtTheFirstEmptyLineOnly) {
    EXPECT_EQ(srv::find_head_end("GET / HTTP/1.1\r\n\r\nrest"), 18u);
    EXPECT_FALSE(srv::find_head_end("GET / HTTP/1.1\n\n"));  // bare line feeds never end a head
    EXPECT_FALSE(srv::find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
}

TEST(Wire, ParsesRequestLineAndHeaders) {
    const auto h = srv::parse_head(
        "POST /mup?s=0 HTTP/1.1\r\nContent-Length:  12 \r\nX-A: 1\r\nx-a: 2\r\nno colon\r\n\r\n",
        5.5);
    ASSERT_TRUE(h.line_ok);
    EXPECT_EQ(*h.record.method, "POST");
    EXPECT_EQ(*h.record.uri, "/mup?s=0");
    EXPECT_EQ(*h.record.vers, "HTTP/1.1");
    EXPECT_EQ(h.record.header("content-length"), "12");
    EXPECT_EQ(h.record.header("x-a"), "2");  // a repeated name keeps its last value
    EXPECT_EQ(h.record.headers.size(), 2u);
    EXPECT_EQ(h.content_length, 12u);
    EXPECT_EQ(h.record.time, 5.5);
    struct Case {
        const char* head;
        std::size_t parts;
    } bad[] = {{"GET /dcap\r\n\r\n", 2}, {"GET  /dcap HTTP/1.1\r\n\r\n", 4}, {"\r\n\r\n", 1}};
    for (const auto& c : bad) {
        const auto b = srv::parse_head(c.head, 0);
        EXPECT_FALSE(b.line_ok) << c.head;
        EXPECT_EQ(b.request_line.size(), c.parts) << c.head;
        EXPECT_FALSE(b.record.method);
    }
    for (const char* cl : {"12a", "-1", "0x10", "99999999999999999999999"})
        EXPECT_TRUE(
            srv::parse_head(std::string("GET / HTTP/1.1\r\nContent-Length: ") + cl + "\r\n\r\n", 0)
                .bad_length)
            << cl;
    EXPECT_THROW(srv::parse_head("GET /\xff HTTP/1.1\r\n\r\n", 0), std::runtime_error);
}

TEST(Wire, ConflictingLengthsAndConnectionClose) {
    struct Case {
        const char* headers;
        bool conflicting, close;
    } cases[] = {
        {"Content-Length: 4\r\nContent-Length: 40\r\n", true, false},
        {"Content-Length: 4\r\ncontent-length: 4\r\n", false, false},  // the same twice is one
        {"Connection: close\r\n", false, true},
        {"Connection: keep-alive, Close\r\n", false, true},
        {"Connection: keep-alive\r\n", false, false},
        {"Connection: closed\r\n", false, false},
    };
    for (const auto& c : cases) {
        const auto h = srv::parse_head(std::string("POST /x HTTP/1.1\r\n") + c.headers + "\r\n", 0);
        EXPECT_EQ(h.conflicting_length, c.conflicting) << c.headers;
        EXPECT_EQ(h.close, c.close) << c.headers;
    }
}

TEST(Wire, LoggedBodiesKeepAPrefixAndTheirLength) {
    srv::RequestRecord r;
    r.body = std::string(3 * 1024 * 1024, 'a');
    const std::string text = srv::to_log_text(r);
    EXPECT_LT(text.size(), srv::LOGGED_BODY_PREFIX + 400);
    EXPECT_NE(text.find("(3145728 bytes, first 16384 shown)"), std::string::npos) << text.substr(text.size() - 100);
    // A cut never splits a character: the two-byte one that straddles the limit is left out.
    r.body = std::string(srv::LOGGED_BODY_PREFIX - 1, 'a') + "\xc3\xa9" + "tail";
    EXPECT_NE(srv::to_log_text(r).find("first 16383 shown"), std::string::npos);
    r.body = "short";
    EXPECT_EQ(srv::to_log_text(r), srv::to_text(r));
    srv::ReplyRecord reply;
    reply.content = std::string(srv::LOGGED_BODY_PREFIX + 1, 'x');
    EXPECT_NE(srv::to_log_text(reply).find("(16385 bytes, first 16384 shown)"), std::string::npos);
    // So is an error detail, which can quote the request.
    reply.content.clear();
    reply.msg = std::string(3 * 1024 * 1024, 'm');
    EXPECT_LT(srv::to_log_text(reply).size(), srv::LOGGED_BODY_PREFIX + 400);
    EXPECT_EQ(srv::logged_text(*reply.msg), std::string(srv::LOGGED_BODY_PREFIX, 'm') +
                                                " ... (3145728 bytes, first 16384 shown)");
}

TEST(Wire, RepliesCarryDateAndTheirLength) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1797727288));
    EXPECT_EQ(srv::http_date(t), "Sun, 20 Dec 2026 00:41:28 -0000");
    // The text is kept per second: a later second, and a return to an earlier one, are new texts.
    EXPECT_EQ(srv::http_date(t + std::chrono::milliseconds(999)), "Sun, 20 Dec 2026 00:41:28 -0000");
    EXPECT_EQ(srv::http_date(t + std::chrono::seconds(1)), "Sun, 20 Dec 2026 00:41:29 -0000");
    EXPECT_EQ(srv::http_date(t - std::chrono::hours(24)), "Sat, 19 Dec 2026 00:41:28 -0000");
    srv::ReplyRecord ok;
    ok.code = 200;
    ok.reason = "OK";
    ok.content = "<x/>";
    ok.headers = srv::HeaderList{{"Content-Type", "application/sep+xml"}, {"Content-Length", "4"}};
    EXPECT_EQ(srv::format_reply(ok, t),
              "HTTP/1.1 200 OK\r\nDate: Sun, 20 Dec 2026 00:41:28 -0000\r\n"
              "Content-Type: application/sep+xml\r\nContent-Length: 4\r\n\r\n<x/>");
    srv::ReplyRecord nf;
    nf.code = 404;
    nf.reason = "Not Found";
    EXPECT_EQ(srv::format_reply(nf, t),
              "HTTP/1.1 404 Not Found\r\nDate: Sun, 20 Dec 2026 00:41:28 -0000\r\nContent-Length: "
              "0\r\n\r\n");
}

TEST(Wire, RecordHeadersShowAsAMap) {
    srv::ReplyRecord r;
    r.code = 200;
    r.reason = "OK";
    // A repeated name keeps its first place and its last value; quotes in values are escaped.
    r.headers = srv::HeaderList{{"A", "1"}, {"B", "it's"}, {"A", "3"}, {"C", ""}};
    const std::string text = srv::to_text(r);
    EXPECT_NE(text.find("'headers': {'A': '3', 'B': \"it's\", 'C': ''}"), std::string::npos)
        << text;
    r.headers = srv::HeaderList{};
    EXPECT_NE(srv::to_text(r).find("'headers': {}"), std::string::npos);
}
