// The reader's cost and limits: linear in the document's size however many namespace
// declarations it carries, a cap on the objects one document creates, document order.
#include "ieee2030_5/model/detail/xml_read.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

#include "ieee2030_5/model/element.hpp"
#include "ieee2030_5/model/errors.hpp"

namespace ieee2030_5 {
namespace {

/// A DERCurve of about `size` bytes: the root declares thousands of prefixes for the IEEE
/// 2030.5 namespace in its first half, and one CurveData uses them in reverse order in
/// the second half, so each lookup would have to pass every declaration of an element.
std::string prefix_heavy(std::size_t size) {
    std::string doc = "<p0:DERCurve";
    int prefixes = 0;
    while (doc.size() < size / 2)
        doc += " xmlns:p" + std::to_string(prefixes++) + "=\"urn:ieee:std:2030.5:ns\"";
    doc += "><p0:CurveData>";
    const std::string tail = "</p0:CurveData></p0:DERCurve>";
    for (int i = prefixes - 1; doc.size() + 64 + tail.size() < size;
         i = i > 0 ? i - 1 : prefixes - 1) {
        const std::string p = "p" + std::to_string(i);
        doc += "<" + p + ":xvalue>" + std::to_string(i % 1000) + "</" + p + ":xvalue>";
    }
    return doc + tail;
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

/// Steps and the least CPU time of three reads.
std::pair<std::size_t, double> cost_of(const std::string& doc) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const double start = thread_cpu_seconds();
        auto obj = parse_content(doc);
        best = std::min(best, thread_cpu_seconds() - start);
        EXPECT_TRUE(obj && obj->as_element());
    }
    return {detail::last_read_steps(), best};
}

TEST(XmlRead, PrefixHeavyDocumentCostsLinearTime) {
    const std::string small = prefix_heavy(1024 * 1024), large = prefix_heavy(4 * 1024 * 1024 - 64);
    ASSERT_LE(large.size(), max_document_size);
    ASSERT_GT(large.size(), 4 * 1024 * 1024 - 256);
    auto [small_steps, small_cpu] = cost_of(small);
    auto [large_steps, large_cpu] = cost_of(large);
    const double size_ratio = static_cast<double>(large.size()) / static_cast<double>(small.size());
    // Four times the bytes: a linear reader does about four times the work, a reader that
    // searches the declarations for each name about sixteen times.
    EXPECT_LT(static_cast<double>(large_steps) / static_cast<double>(small_steps),
              size_ratio * 1.25);
    EXPECT_LT(large_steps, large.size());
    EXPECT_LT(large_cpu / small_cpu, size_ratio * 2.5)
        << small_cpu << " s against " << large_cpu << " s";
}

std::string list_of(int items) {
    std::string doc = "<MirrorUsagePointList all=\"1\" results=\"1\">";
    for (int i = 0; i < items; ++i) doc += "<MirrorUsagePoint/>";
    return doc + "</MirrorUsagePointList>";
}

TEST(XmlRead, CapsTheObjectsOfOneDocument) {
    // The root and 9,999 items are 10,000 objects: read; one more item is refused.
    auto list = parse_content(list_of(9999));
    EXPECT_EQ(list->as_element()->items("MirrorUsagePoint").size(), 9999u);
    try {
        parse_content(list_of(10000));
        ADD_FAILURE() << "no failure";
    } catch (const DocumentError& e) {
        EXPECT_STREQ(e.what(), "Document creates more than 10000 objects");
    }
    // Simple members create no objects: many of them are only bounded by the size.
    std::string many = "<CurveData>";
    for (int i = 0; i < 20000; ++i) many += "<xvalue>" + std::to_string(i) + "</xvalue>";
    EXPECT_EQ(parse_content(many + "</CurveData>")->as_element()->get("xvalue"), 19999);
}

TEST(XmlRead, ListItemsKeepDocumentOrder) {
    const std::string doc =
        "<MirrorUsagePointList all=\"3\" results=\"3\"><MirrorUsagePoint href=\"/m/2\"/>"
        "<MirrorUsagePoint href=\"/m/0\"/><MirrorUsagePoint href=\"/m/1\"/></MirrorUsagePointList>";
    auto list = parse_content(doc);
    const auto& items = list->as_element()->items("MirrorUsagePoint");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]->get("href"), "/m/2");
    EXPECT_EQ(items[1]->get("href"), "/m/0");
    EXPECT_EQ(items[2]->get("href"), "/m/1");
    EXPECT_EQ(list->as_element()->to_xml_str(),
              "<MirrorUsagePointList all=\"3\" results=\"3\"><MirrorUsagePoint href=\"/m/2\" />"
              "<MirrorUsagePoint href=\"/m/0\" /><MirrorUsagePoint href=\"/m/1\" "
              "/></MirrorUsagePointList>");
}

TEST(XmlRead, NamespaceScopeEndsWithItsElement) {
    // p is bound on the first item only; the second item's use of it is unbound.
    const std::string doc =
        "<MirrorUsagePointList all=\"2\" results=\"2\"><p:MirrorUsagePoint xmlns:p=\"urn:x\"/>"
        "<p:MirrorUsagePoint/></MirrorUsagePointList>";
    EXPECT_THROW(parse_content(doc), DocumentError);
    // A prefix rebound below hides the outer binding and comes back after it.
    auto ok = parse_content(
        "<p:SupportedLocale xmlns:p=\"urn:a\"><p:locale xmlns:p=\"urn:b\">x</p:locale>"
        "<p:locale>y</p:locale></p:SupportedLocale>");
    EXPECT_EQ(ok->as_element()->get("locale"), "y");
    // Messages name elements by the namespace in scope where they stand.
    try {
        parse_content(
            "<p:SupportedLocale xmlns:p=\"urn:a\"><p:foo xmlns:p=\"urn:b\"/></p:SupportedLocale>");
        ADD_FAILURE() << "no failure";
    } catch (const LookupError& e) {
        EXPECT_STREQ(e.what(), "Unexpected element {urn:b}foo in {urn:a}SupportedLocale");
    }
}

}  // namespace
}  // namespace ieee2030_5
