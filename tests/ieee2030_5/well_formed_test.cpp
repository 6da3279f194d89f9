// The reader's verdict on well-formedness (XML 1.0 with namespaces) against xmllint's over one
// table of documents, each of which the model reads when it is well-formed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"
#include "support/temp_home.hpp"

namespace ieee2030_5 {
namespace {

struct Doc {
    const char* what;
    std::string text;
    bool well_formed;
    // Refused here though xmllint reads it: a DOCTYPE (refused as a policy), a NUL after the
    // root (xmllint stops reading at it; XML does not allow the character).
    bool xmllint_agrees = true;
};

std::string locale(const std::string& text) {
    return "<SupportedLocale><locale>" + text + "</locale></SupportedLocale>";
}

const std::string xsi = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"";

std::vector<Doc> documents() {
    using namespace std::string_literals;
    return {
        // Read.
        {"plain", locale("en"), true},
        {"declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SupportedLocale/>", true},
        {"misc around the root",
         "<?xml version='1.0'?>\n<!-- c --><?pi x?><SupportedLocale/>\n<!-- e --><?pi y?>\n", true},
        {"processing instruction without content", "<?pi?><SupportedLocale/>", true},
        {"byte order mark", "\xEF\xBB\xBF<SupportedLocale/>", true},
        {"predefined entities", locale("a&amp;b&lt;&gt;&quot;&apos;"), true},
        {"hex references, both cases", locale("&#x4A;&#x4a;&#74;"), true},
        {"'>' in text", locale("a>b"), true},
        {"']]' in text", locale("]]"), true},
        {"CDATA", locale("<![CDATA[<&]]>"), true},
        {"processing instruction with '&' and '<'", locale("x<?pi a&b <c?>"), true},
        {"empty comment", "<SupportedLocale><!----><locale>en</locale></SupportedLocale>", true},
        {"blanks in tags", "<SupportedLocale\n><locale\t>en</locale ></SupportedLocale >", true},
        {"single-quoted attribute with '\"' and '>'", "<Link href='a\"b>c'/>", true},
        {"tab reference in an attribute", "<Link href=\"a&#9;b\"/>", true},
        {"boundary characters", locale("&#xD7FF;&#xE000;&#xFFFD;&#x10000;&#x10FFFF;"), true},
        {"UTF-8", locale("\xC3\xA9\xF0\x9F\x98\x80"), true},
        {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + locale("\xE9"), true},
        {"prefixed names",
         "<p:SupportedLocale "
         "xmlns:p=\"urn:ieee:std:2030.5:ns\"><p:locale>en</p:locale></p:SupportedLocale>",
         true},
        {"schemaLocation in two namespaces",
         "<Link xmlns:q=\"urn:q\" xmlns:r=\"urn:r\" href=\"/a\" q:schemaLocation=\"x\" "
         "r:schemaLocation=\"y\"/>",
         true},
        {"Resource type",
         "<Notification " + xsi + "><Resource xsi:type=\"DERControl\"/></Notification>", true},
        {"Resource type bound on itself",
         "<Notification><Resource xmlns:t=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "t:type=\"DERControl\"/></Notification>",
         true},
        {"default namespace undeclared",
         "<SupportedLocale xmlns=\"urn:x\"><locale xmlns=\"\">en</locale></SupportedLocale>", true},
        // Refused.
        {"text after the root", "<SupportedLocale/>x", false},
        {"text before the root", "x<SupportedLocale/>", false},
        {"two roots", "<SupportedLocale/><SupportedLocale/>", false},
        {"no root", "<!-- c -->", false},
        {"duplicate attribute", "<Link href=\"a\" href=\"b\"/>", false},
        {"duplicate attribute, blanks", "<Link href=\"a\"  href = 'b'/>", false},
        {"duplicate namespaced attribute",
         "<Link xmlns:p=\"urn:a\" xmlns:q=\"urn:a\" href=\"/a\" p:schemaLocation=\"1\" "
         "q:schemaLocation=\"2\"/>",
         false},
        {"'<' in an attribute", "<Link href=\"a<b\"/>", false},
        {"no blank between attributes", "<Link href=\"1\"x=\"2\"/>", false},
        {"unquoted attribute", "<Link href=a/>", false},
        {"reference to 0 cutting a text", locale("a&#0;b"), false},
        {"hex reference to 0", locale("a&#x0;b"), false},
        {"reference to a control character", locale("&#1;"), false},
        {"reference to a high surrogate", locale("&#xD800;"), false},
        {"reference to a low surrogate", locale("&#57343;"), false},
        {"reference to U+FFFE", locale("&#xFFFE;"), false},
        {"reference beyond U+10FFFF", locale("&#x110000;"), false},
        {"reference overflowing 32 bits", locale("&#4294967370;"), false},
        {"upper-case X in a hex reference", locale("&#X4A;"), false},
        {"reference without digits", locale("&#x;"), false},
        {"reference with a letter", locale("&#12a;"), false},
        {"reference without ';'", locale("&#65"), false},
        {"undeclared entity", locale("&nbsp;"), false},
        {"bare ampersand", locale("a & b"), false},
        {"']]>' in text", locale("a]]>b"), false},
        {"'--' in a comment", "<SupportedLocale><!-- a -- b --></SupportedLocale>", false},
        {"comment ending in '-'", "<SupportedLocale><!-- a ---></SupportedLocale>", false},
        {"control character", locale("\x01"), false},
        {"NUL byte", locale("a"s + '\0' + "b"), false},
        {"NUL after the root", locale("a") + '\0', false, false},
        {"Latin-1 byte without a declaration", locale("\xE9"), false},
        {"UTF-8 surrogate", locale("\xED\xA0\x80"), false},
        {"UTF-8 U+FFFF", locale("\xEF\xBF\xBF"), false},
        {"overlong UTF-8", locale("\xC0\xBC"), false},
        {"truncated UTF-8", locale("\xC3"), false},
        {"reserved target inside", locale("<?xml version=\"1.0\"?>"), false},
        {"reserved target in capitals", "<?XML version=\"1.0\"?><SupportedLocale/>", false},
        {"declaration after a blank", " <?xml version=\"1.0\"?><SupportedLocale/>", false},
        {"declaration after a processing instruction",
         "<?pi x?><?xml version=\"1.0\"?><SupportedLocale/>", false},
        {"declaration without version", "<?xml encoding=\"UTF-8\"?><SupportedLocale/>", false},
        {"CDATA after the root", "<SupportedLocale/><![CDATA[x]]>", false},
        {"DOCTYPE", "<!DOCTYPE SupportedLocale><SupportedLocale/>", false, false},
        {"unclosed root", "<SupportedLocale><locale>en</locale>", false},
        {"mismatched end tag", "<SupportedLocale></locale>", false},
        {"name starting with a digit", "<SupportedLocale><1locale/></SupportedLocale>", false},
        {"unbound element prefix", "<q:SupportedLocale/>", false},
        {"unbound attribute prefix", "<Link href=\"/a\" q:schemaLocation=\"1\"/>", false},
        {"unbound prefix on the Resource type",
         "<Notification><Resource q:type=\"DERControl\"/></Notification>", false},
        {"unbound prefix below a simple member", locale("en<q:x/>"), false},
        {"prefix bound to nothing", "<Link xmlns:p=\"\" href=\"/a\"/>", false},
        {"name with two colons", "<a:SupportedLocale:x xmlns:a=\"urn:a\"/>", false},
        {"xmlns prefix declared", "<Link xmlns:xmlns=\"urn:a\" href=\"/a\"/>", false},
    };
}

/// xmllint's verdict: it exits 0 and reports no error (namespace errors do not change its
/// exit status).
bool xmllint_accepts(const kovadash_test::TempDir& dir, const std::string& doc, std::size_t n) {
    const std::string file = (dir.path() / ("doc" + std::to_string(n) + ".xml")).string();
    const std::string report = file + ".out";
    std::ofstream(file, std::ios::binary) << doc;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, report.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"/usr/bin/xmllint", "--noout", file};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    std::stringstream out;
    out << std::ifstream(report).rdbuf();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           out.str().find("error") == std::string::npos;
}

TEST(WellFormed, VerdictAgreesWithTheTableAndWithXmllint) {
    kovadash_test::TempDir dir("wf");
    const bool have_xmllint = access("/usr/bin/xmllint", X_OK) == 0;
    const auto docs = documents();
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const Doc& d = docs[i];
        SCOPED_TRACE(d.what);
        bool read = false;
        try {
            read = parse_content(d.text) != nullptr;
        } catch (const ModelError& e) {
            EXPECT_EQ(e.kind(), ErrorKind::document) << e.what();
            EXPECT_FALSE(d.well_formed) << e.what();
        }
        EXPECT_EQ(read, d.well_formed);
        if (have_xmllint) {
            EXPECT_EQ(xmllint_accepts(dir, d.text, i), d.well_formed == d.xmllint_agrees)
                << "xmllint differs";
        }
    }
    if (!have_xmllint) GTEST_SKIP() << "xmllint not installed: only the table was checked";
}

TEST(WellFormed, ReadValuesOfTheEscapes) {
    auto text = [](const std::string& doc) {
        return parse_content(doc)->as_element()->get("locale").get<std::string>();
    };
    EXPECT_EQ(text(locale("&#x4A;&#x4a;&#74;&#x1F600;")), "JJJ\xF0\x9F\x98\x80");
    EXPECT_EQ(text(locale("a>b")), "a>b");
    EXPECT_EQ(text(locale("x<![CDATA[<&]]>y")), "x<&y");
    EXPECT_EQ(text("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + locale("\xE9")), "\xC3\xA9");
    // Line ends read as line feeds, in text and CDATA alike; a referenced one is kept.
    EXPECT_EQ(text(locale("a\r\nb\rc<![CDATA[\r\nd]]>&#13;")), "a\nb\nc\nd\r");
    // Attribute values: a literal tab is normalised to a blank, a referenced one is kept.
    auto href = [](const std::string& doc) {
        return parse_content(doc)->as_element()->get("href").get<std::string>();
    };
    EXPECT_EQ(href("<Link href=\"a\tb\"/>"), "a b");
    EXPECT_EQ(href("<Link href=\"a&#9;b&#x9;c\"/>"), "a\tb\tc");
    EXPECT_EQ(href("<Link href=\"a\r\nb\rc\nd&#10;\"/>"), "a b c d\n");
}

}  // namespace
}  // namespace ieee2030_5
