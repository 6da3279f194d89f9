// Every document root, fully populated: XML -> object -> XML is byte-identical, dictionary ->
// object -> dictionary and dictionary text -> reader -> dictionary are equal, and every XML
// output is well-formed for xmllint.
#include "ieee2030_5/model/element.hpp"

#include "ieee2030_5/model/dict_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace ieee2030_5 {
namespace {

constexpr int fill_depth = 4;  // complex members below this depth stay empty

dash::Json sample(const MemberInfo& m) {
    switch (m.vtype->row->kind) {
        case ValueKind::boolean: return true;
        case ValueKind::any_uri: return "/" + std::string(m.name) + "?a=1&b=<2>";
        case ValueKind::string: return "it's \"" + std::string(m.name) + "\" \xc3\xa9";
        case ValueKind::hex_binary: return 0x1F;
        case ValueKind::hex_binary_str: return "00AB12";
        case ValueKind::byte: return -5;
        default: return 7;
    }
}

void populate(Element& e, int depth) {
    const ClassInfo& c = e.class_info();
    for (const auto* list : {&c.attributes, &c.elements}) {
        for (const MemberInfo& m : *list) {
            if (!m.complex) {
                e.set(m.name, sample(m));
            } else if (depth < fill_depth) {
                populate(e.make_child(m.name), depth + 1);
                if (m.list) populate(e.make_child(m.name), depth + 1);
            }
        }
    }
}

TEST(RoundTrip, EveryRootClassFullyPopulated) {
    kovadash_test::TempDir dir("rt");
    std::vector<std::string> files;
    for (const ClassInfo* c : element_classes()) {
        SCOPED_TRACE(std::string(c->name));
        auto obj = make_element(c->name);
        populate(*obj, 0);
        const std::string xml = obj->to_xml_str(namespace_root_attributes());
        auto back = parse_content(xml);
        ASSERT_TRUE(back && back->as_element());
        EXPECT_EQ(back->as_element()->to_xml_str(namespace_root_attributes()), xml);
        EXPECT_EQ(back->as_element()->to_dict(), obj->to_dict());

        const dash::Json dict = obj->to_element_dict();
        EXPECT_EQ(create_element_from_dict(dict)->to_element_dict(), dict);
        EXPECT_EQ(parse_dict_literal(obj->to_dict_str()), obj->to_dict());

        const std::string pretty = obj->to_xml_str({}, true);
        EXPECT_EQ(parse_content(pretty)->as_element()->to_xml_str(), obj->to_xml_str());

        for (char ch : xml) ASSERT_LT(static_cast<unsigned char>(ch), 0x80u);
        files.push_back((dir.path() / (std::string(c->name) + ".xml")).string());
        std::ofstream(files.back()) << xml;
        files.push_back((dir.path() / (std::string(c->name) + "-pretty.xml")).string());
        std::ofstream(files.back()) << pretty;
    }
    if (access("/usr/bin/xmllint", X_OK) != 0) GTEST_SKIP() << "xmllint not installed";
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/xmllint"), const_cast<char*>("--noout")};
    for (auto& f : files) argv.push_back(f.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xmllint rejected an output";
}

TEST(RoundTrip, SimpleTypeRootsReadTheirText) {
    for (const auto& row : type_classes()) {
        if (!row.value_spec || !row.base_element) continue;
        auto v = create_element(row.name);
        v->as_value()->set(row.value_spec->row->ptype == PType::boolean ? dash::Json(true)
                           : row.value_spec->row->ptype == PType::text   ? dash::Json("AB")
                                                                        : dash::Json(3));
        auto xml = v->as_value()->to_xml_str(std::string(row.name));
        ASSERT_TRUE(xml);
        auto back = parse_content(*xml);
        ASSERT_TRUE(back && back->as_value()) << row.name;
        EXPECT_EQ(back->as_value()->value(), v->as_value()->value()) << row.name;
    }
}

}  // namespace
}  // namespace ieee2030_5
