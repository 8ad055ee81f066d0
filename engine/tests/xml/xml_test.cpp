#include <morvane/engine/xml/xml.hpp>

#include <gtest/gtest.h>

namespace morvane::engine::xml {
namespace {

XmlElement only_element(const XmlDocument& document) {
    EXPECT_GE(document.root().child_count(), 1u);
    return std::get<XmlElement>(document.root().child(0).node);
}

std::vector<std::string> text_pieces(const XmlElement& element) {
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < element.child_count(); ++i) {
        const XmlChild child = element.child(i);
        if (const auto* text = std::get_if<std::string_view>(&child.node)) pieces.emplace_back(*text);
    }
    return pieces;
}

struct TextCase {
    std::string body;
    std::vector<std::string> pieces;
    std::string text;
    std::string value;
};

TEST(Xml, TextViewsOfWellFormedBodies) {
    const std::vector<TextCase> cases = {
        {"<a> x &amp; y </a>", {" x ", "&", " y "}, "x & y", "x & y"},
        {"<a>AT&amp;T</a>", {"AT", "&", "T"}, "AT & T", "AT&T"},
        {"<a>x&#32;y</a>", {"x", "y"}, "x y", "xy"},
        {"<a>&#x41;&lt;&gt;&quot;&apos;</a>", {"A", "<", ">", "\"", "'"}, "A < > \" '", "A<>\"'"},
        {"<p>Hello <b>World</b>!</p>", {"Hello ", "!"}, "Hello !", "Hello World!"},
        {"<a>  \n\t </a>", {}, "", ""},
        {"<a>1\r\n2\r3</a>", {"1\n2\n3"}, "1\n2\n3", "1\n2\n3"},
        {"<a><![CDATA[ a < b ]]></a>", {" a < b "}, "a < b", "a < b"},
        {"<a><![CDATA[x\r\ny]]></a>", {"x\r\ny"}, "x\r\ny", "x\r\ny"},
        {"\xEF\xBB\xBF<?xml version='1.0'?><!DOCTYPE a [<!ELEMENT a ANY>]><!-- c --><a><?pi x?>t</a>",
         {"t"}, "t", "t"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.body);
        const auto document = parse_xml(c.body);
        ASSERT_TRUE(document.ok()) << document.error().message;
        const XmlElement a = only_element(*document);
        EXPECT_EQ(text_pieces(a), c.pieces);
        EXPECT_EQ(a.text(), c.text);
        EXPECT_EQ(string_value(a), c.value);
    }
}

TEST(Xml, NamesAreLocalAndNamespaceDeclarationsDropped) {
    const auto document = parse_xml("<x:a xmlns:x='u' xmlns='v' x:id='1' note=\"a\r\nb\tc&amp;&#10;\"/>");
    ASSERT_TRUE(document.ok()) << document.error().message;
    const XmlElement a = only_element(*document);
    EXPECT_EQ(a.name(), "a");
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {{"id", "1"}, {"note", "a b c&\n"}};
    EXPECT_EQ(a.attributes(), expected);
}

TEST(Xml, SeveralTopLevelElements) {
    const auto document = parse_xml("<a/><b/>");
    ASSERT_TRUE(document.ok());
    EXPECT_EQ(document->root().child_count(), 2u);
    EXPECT_EQ(document->root().name(), "");
}

TEST(Xml, MalformedBodiesFailWithTheirMessage) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<?xml version='1.0'?>", "no elements — this is not an XML document"},
        {"<!-- only -->", "no elements — this is not an XML document"},
        {"<a><b></a>", "closing tag `</a>` does not match the open `<b>` at byte 6"},
        {"<a><b>", "2 unclosed element(s)"},
        {"</a>", "a closing tag with nothing open"},
        {"<a/></a>", "a closing tag with nothing open"},
        {"<a>&nbsp;</a>",
         "unknown entity `&nbsp;` — only the five predefined entities and numeric character references are resolved"},
        {"<a>&#0;</a>", "invalid character reference `&#0;`"},
        {"<a>x & y</a>", "a bare `&` — write `&amp;` for an ampersand at byte 5"},
        {"<a x='1' x='2'/>", "the attribute `x` appears twice"},
        {"<a x=1/>", "the value of the attribute `x` is not quoted"},
        {"<a x='&bogus;'/>", "unknown entity `&bogus;` in an attribute value"},
        {"<a", "the tag `<a` is not closed with `>` at byte 2"},
        {"<a><!-- open</a>", "an unterminated comment at byte 3"},
        {"< a/>", "malformed markup after `<` at byte 0"},
    };
    for (const auto& [body, message] : cases) {
        SCOPED_TRACE(body);
        const auto document = parse_xml(body);
        ASSERT_FALSE(document.ok());
        EXPECT_EQ(document.error().message, message);
    }
}

TEST(Xml, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "<a>";
    const auto document = parse_xml(body);
    ASSERT_FALSE(document.ok());
    EXPECT_EQ(document.error().message, "elements nest deeper than 512 levels at byte 1536");

    std::string allowed;
    for (std::size_t i = 0; i < max_nesting; ++i) allowed += "<a>";
    allowed += "deep";
    for (std::size_t i = 0; i < max_nesting; ++i) allowed += "</a>";
    const auto parsed = parse_xml(allowed);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    // Text more than 256 levels below the element is left out of its string value.
    EXPECT_EQ(string_value(only_element(*parsed)), "");
}

TEST(Xml, StringValueReachesText256LevelsDown) {
    std::string body;
    for (int i = 0; i < 257; ++i) body += "<a>";
    body += "t";
    for (int i = 0; i < 257; ++i) body += "</a>";
    const auto parsed = parse_xml(body);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(string_value(only_element(*parsed)), "t");
}

}  // namespace
}  // namespace morvane::engine::xml
