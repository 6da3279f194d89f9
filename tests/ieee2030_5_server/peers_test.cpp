// The test server against curl and a python3 ssl client with the lab client certificate.
#include <gtest/gtest.h>

#include "net_support.hpp"

using kovadash_test::LiveServer;
using kovadash_test::q;
using kovadash_test::run;

namespace {

const auto& lab = kovadash_test::lab_pki;

std::string python(const LiveServer& live, const std::string& mode, const std::string& arg = "") {
    return run(std::string("/usr/bin/python3 ") + TLS_CLIENT_PY + " " + mode + " " +
               std::to_string(live.port()) + " " + q(lab / "client.pem") + " " +
               q(lab / "client.key") + " " + q(lab / "root.pem") +
               (arg.empty() ? "" : " " + q(arg)))
        .out;
}

TEST(TestServerPeers, CurlReadsDcapAsValidXmlAndPostsAMirrorUsagePoint) {
    LiveServer live;
    const auto body = live.data_dir() / "dcap.xml";
    run("curl -sS --max-time 20 --cacert " + q(lab / "root.pem") + " --cert " +
        q(lab / "client.pem") + " --key " + q(lab / "client.key") +
        " --ciphers ECDHE-ECDSA-AES128-CCM8 -o " + q(body) +
        " https://localhost:" + std::to_string(live.port()) + "/dcap");
    const auto lint = run("xmllint --noout " + q(body));
    EXPECT_EQ(lint.rc, 0) << lint.out;
    const auto text = run("cat " + q(body)).out;
    EXPECT_EQ(text.rfind("<DeviceCapability xmlns=\"urn:ieee:std:2030.5:ns\"", 0), 0u) << text;
    const std::string mup =
        "<MirrorUsagePoint xmlns=\"urn:ieee:std:2030.5:ns\"><mRID>0600006CC8</mRID>"
        "<description>curl</description><roleFlags>49</roleFlags>"
        "<serviceCategoryKind>0</serviceCategoryKind><status>1</status>"
        "<MirrorMeterReading><mRID>0700006CC811</mRID><description>W</description>"
        "<ReadingType><uom>38</uom></ReadingType></MirrorMeterReading>"
        "<MirrorMeterReading><mRID>0700006CC812</mRID><description>V</description>"
        "<ReadingType><uom>29</uom></ReadingType></MirrorMeterReading></MirrorUsagePoint>";
    const auto file = live.data_dir() / "mup.xml";
    std::ofstream(file) << mup;
    const auto r = run("curl -sS -i --max-time 20 --cacert " + q(lab / "root.pem") + " --cert " +
                       q(lab / "client.pem") + " --key " + q(lab / "client.key") +
                       " --ciphers ECDHE-ECDSA-AES128-CCM8 -H 'Content-Type: application/sep+xml'"
                       " --data-binary @" +
                       q(file) + " https://localhost:" + std::to_string(live.port()) + "/mup");
    EXPECT_NE(r.out.find("HTTP/1.1 201 Created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Location: /mup/1"), std::string::npos) << r.out;
    // curl saw its replies end without waiting for a close: an error reply carries its length.
    const auto nf =
        run("curl -sS -i --max-time 5 --cacert " + q(lab / "root.pem") + " --cert " +
            q(lab / "client.pem") + " --key " + q(lab / "client.key") +
            " --ciphers ECDHE-ECDSA-AES128-CCM8 https://localhost:" + std::to_string(live.port()) +
            "/nothing https://localhost:" + std::to_string(live.port()) + "/dcap");
    EXPECT_EQ(nf.rc, 0) << nf.out;
    EXPECT_NE(nf.out.find("HTTP/1.1 404 Not Found"), std::string::npos) << nf.out;
    EXPECT_NE(nf.out.find("<DeviceCapability"), std::string::npos) << nf.out;
}

TEST(TestServerPeers, PythonClientSplitsItsBodyAndFindsItsOwnIdentity) {
    LiveServer live;
    const auto split = python(
        live, "split",
        "<LogEvent xmlns=\"urn:ieee:std:2030.5:ns\"><details>split in three</details></LogEvent>");
    EXPECT_NE(split.find("HTTP/1.1 200 OK"), std::string::npos) << split;
    EXPECT_NE(split.find("href=\"/edev/1/lel/1\""), std::string::npos) << split;
    const auto ids = python(live, "lfdi");
    std::istringstream in(ids);
    std::string own_tag, own_lfdi, own_sfdi, srv_tag, srv_lfdi, srv_sfdi;
    in >> own_tag >> own_lfdi >> own_sfdi >> srv_tag >> srv_lfdi >> srv_sfdi;
    ASSERT_EQ(own_tag, "own") << ids;
    ASSERT_EQ(srv_tag, "server") << ids;
    EXPECT_EQ(srv_lfdi, own_lfdi);  // stored in lower case, as the rule makes it
    EXPECT_EQ(srv_sfdi, own_sfdi);
    EXPECT_EQ(live.server().served_identity().lfdi, own_lfdi);
}

TEST(TestServerPeers, SlowSenderIsCutOffAtTheDeadline) {
    LiveServer live(std::chrono::milliseconds(700));
    // 40 bytes at 50 ms each take 2 s: past the 0.7 s the whole head may take.
    const auto r = run(std::string("/usr/bin/python3 ") + TLS_CLIENT_PY + " slow " +
                       std::to_string(live.port()) + " " + q(lab / "client.pem") + " " +
                       q(lab / "client.key") + " " + q(lab / "root.pem") + " 0.05");
    EXPECT_EQ(r.rc, 2) << r.out;
    EXPECT_NE(live.rows_with("level = 'E'", "Timed out waiting for the request head")
                  .find("Timed out waiting for the request head"),
              std::string::npos);
}

// A handshake and request sent a byte at a time are answered; requests that came before the end
// of the peer's stream are all answered (none lost with the end); a peer that resets mid-body
// does not disturb the next connection.
TEST(TestServerPeers, EndOfStreamAndResetLoseNoRequestAndKeepServing) {
    LiveServer live;
    const std::string closed = python(live, "halfclose");
    EXPECT_EQ(closed.find("HTTP/1.1 200 OK"), 0u) << closed;
    EXPECT_NE(closed.find("HTTP/1.1 200 OK", 1), std::string::npos) << closed;
    EXPECT_NE(closed.find("/tm"), std::string::npos) << closed;
    const std::string trickled = python(live, "trickle");
    EXPECT_EQ(trickled.find("HTTP/1.1 200 OK"), 0u) << trickled;
    EXPECT_NE(trickled.find("</DeviceCapability>"), std::string::npos) << trickled;
    const std::string reset = python(live, "reset");
    EXPECT_EQ(reset.find("HTTP/1.1 200 OK"), 0u) << reset;
    EXPECT_NE(reset.find("DeviceCapability"), std::string::npos) << reset;
}

}  // namespace
