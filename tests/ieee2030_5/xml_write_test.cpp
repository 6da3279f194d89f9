// The writer's escapes: what it writes reads back as the same value, and a character that
// XML 1.0 forbids is refused with a value error naming the member instead of written.
#include <gtest/gtest.h>

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5 {
namespace {

TEST(XmlWrite, EscapesReadBackAsTheSameValue) {
    auto loc = make_element("SupportedLocale");
    loc->set("href", "/a\tb\n\"c\"\r<&>");
    loc->set("locale", "x>y\r\n\t<&");
    const std::string xml = loc->to_xml_str();
    EXPECT_EQ(xml,
              "<SupportedLocale href=\"/a&#09;b&#10;&quot;c&quot;&#13;&lt;&amp;&gt;\">"
              "<locale>x&gt;y&#13;\n\t&lt;&amp;</locale></SupportedLocale>");
    auto back = parse_content(xml);
    EXPECT_EQ(back->as_element()->get("href"), loc->get("href"));
    EXPECT_EQ(back->as_element()->get("locale"), loc->get("locale"));
}

TEST(XmlWrite, RefusesCharactersXmlForbids) {
    using namespace std::string_literals;
    const std::string bad[] = {"a\x01"s,
                               "a"s + '\0' + "b",
                               "\x1F"s,
                               "\xED\xA0\x80"s /* U+D800 */,
                               "\xEF\xBF\xBE"s /* U+FFFE */,
                               "\xEF\xBF\xBF"s /* U+FFFF */,
                               "\xC0\x80"s /* overlong NUL */,
                               "\xF4\x90\x80\x80"s /* U+110000 */};
    for (const std::string& text : bad) {
        SCOPED_TRACE(testing::PrintToString(text));
        for (const char* member : {"href", "locale"}) {
            auto loc = make_element("SupportedLocale");
            loc->set(member, text);
            try {
                loc->to_xml_str();
                ADD_FAILURE() << "written";
            } catch (const ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(std::string("'") + member + "'"),
                          std::string::npos)
                    << e.what();
            }
        }
    }
    // Root attributes and value documents are checked alike.
    EXPECT_THROW(make_element("Link")->to_xml_str({{"xmlns", "urn:\x02"}}), ValueError);
    Value v(dash::Json("\x03"), std::string("locale"),
            ValueArgs{std::string("string"), {}, {}, {}});
    EXPECT_THROW(v.to_xml_str(), ValueError);
    // Text that is not UTF-8 is taken as Latin-1, which XML allows.
    auto loc = make_element("SupportedLocale");
    loc->set("locale", "\xE9t\xE9");
    EXPECT_EQ(loc->to_xml_str(),
              "<SupportedLocale><locale>&#233;t&#233;</locale></SupportedLocale>");
}

}  // namespace
}  // namespace ieee2030_5
