#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/json/JSON.h"
#include "base/json/JSONDecoder.h"
#include "base/log/Log.h"
#include "base/text/UTF8.h"
#include "base/url/URL.h"

namespace {

// Tab URLs as Chromium and Firefox report them, and references that have no host.
TEST(URLTest, HostComponent) {
    struct Case {
        const char* text;
        bool parses;
        std::optional<std::string> host;
    } cases[] = {
        {"https://WWW.Example.com:444/path?q=1#f", true, "WWW.Example.com"},
        // Search results and queries keep "|", "{", "}", "[", "]", "^", "`" and spaces raw.
        {"https://www.google.com/search?q={json}+[1]+x^2+`code`", true, "www.google.com"},
        {"https://ru.example.org/вики/Заглавная?q=ünïcode", true, "ru.example.org"},
        {"https://example.org/a\\b\"c<d>", true, "example.org"},
        {"https://user:secret@example.com/", true, "example.com"},
        {"https://[2001:db8::1]:443/", true, "2001:db8::1"},
        {"http://[::1]/search?q=|", true, "::1"},
        {"https://ex%61mple.com/path%20with%20escapes", true, "example.com"},
        {"https://b%C3%BCcher.example/", true, "b%C3%BCcher.example"},
        // No authority, or an empty one: no host.
        {"https://:443/", true, ""},
        {"https:///path", true, std::nullopt},
        {"file:///home/user/page.html", true, std::nullopt},
        {"example.com/path", true, std::nullopt},
        {"example.com/a|b", false, std::nullopt},
        // The authority itself must be well formed.
        {"https://exa mple.com/", false, std::nullopt},
        {"http://[::1/", false, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        const auto url = base::URL::fromString(testCase.text);
        ASSERT_EQ(url.has_value(), testCase.parses);
        if (url) {
            EXPECT_EQ(url->host(), testCase.host);
            EXPECT_EQ(url->absoluteString(), testCase.text);
        }
    }
}

using base::UTF8Validity;

TEST(UTF8Test, TellsValidCutOffAndInvalidText) {
    struct Case {
        const char* name;
        std::string text;
        UTF8Validity expected;
    } cases[] = {
        {"ASCII and two to four bytes", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         UTF8Validity::valid},
        {"highest code point", "\xF4\x8F\xBF\xBF", UTF8Validity::valid},
        {"two-byte character cut off", "caf\xC3", UTF8Validity::cutOff},
        {"four-byte character cut off", "a\xF0\x9F\x98", UTF8Validity::cutOff},
        {"stray continuation", "a\x80", UTF8Validity::invalid},
        {"overlong slash", "\xC0\xAF", UTF8Validity::invalid},
        {"surrogate", "\xED\xA0\x80", UTF8Validity::invalid},
        {"above U+10FFFF", "\xF4\x90\x80\x80", UTF8Validity::invalid},
        {"cut-off start of a surrogate", "\xED\xA0", UTF8Validity::invalid},
        {"cut character before more text", "\xC3x", UTF8Validity::invalid},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EXPECT_EQ(base::validateUTF8(testCase.text), testCase.expected);
    }
}

TEST(LogTest, FormatsPlaceholders) {
    struct Case {
        const char* format;
        std::vector<base::LogArgument> arguments;
        const char* expected;
    } cases[] = {
        {"v=%{public}ld e=%{bool,public}d %{bool,public}d d=%{public}s",
         {std::int64_t{-7}, true, false, std::string("a.com,b.com")},
         "v=-7 e=true false d=a.com,b.com"},
        {"missing %{public}s", {}, "missing <invalid>"},
        {"wrong kind %{public}ld", {std::string("x")}, "wrong kind <invalid>"},
        {"100% sure %{public}s", {std::string("yes")}, "100% sure yes"},
        {"argument with placeholder text %{public}s",
         {std::string("%{public}s")},
         "argument with placeholder text %{public}s"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.format);
        EXPECT_EQ(base::formatLogMessage(testCase.format, testCase.arguments), testCase.expected);
    }
}

}  // namespace

namespace base::json {
namespace {

Data bytes(std::string_view text) {
    return Data(text.begin(), text.end());
}

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Written compact, in order; a value JSON cannot carry (no text) is neither valid nor written.
TEST(JSONWritingTest, WritesCompactTextInOrder) {
    struct Case {
        Value object;
        const char* text;
    } cases[] = {
        {Dictionary{{"b", true}, {"a", Array{1, -2.5, Null{}, "x\"y\n"}}},
         R"({"b":true,"a":[1,-2.5,null,"x\"y\n"]})"},
        {Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
         "[-9223372036854775808,9223372036854775807]"},
        {Array{1.0, false, "é/\x01"}, "[1.0,false,\"é/\\u0001\"]"},
        // Doubles in the shortest text that reads back bit for bit.
        {Array{0.1, 1.0 / 3, 5e-324, std::numeric_limits<double>::max(), -0.0},
         "[0.1,0.3333333333333333,5e-324,1.7976931348623157e+308,-0.0]"},
        {Array{Data{1, 2}}, nullptr},
        {Array{std::nan("")}, nullptr},
        {Dictionary{{"a", std::numeric_limits<double>::infinity()}}, nullptr},
        {Array{"\xC3\x28"}, nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text ? testCase.text : "invalid");
        const auto data = dataWithJSONObject(testCase.object);
        EXPECT_EQ(isValidJSONObject(testCase.object), testCase.text != nullptr);
        ASSERT_EQ(data.hasValue(), testCase.text != nullptr);
        if (testCase.text) {
            EXPECT_EQ(std::string(data->begin(), data->end()), testCase.text);
        }
    }
}

TEST(JSONParsingTest, BuildsTheValueModel) {
    struct Case {
        std::string text;
        Value expected;
        bool allowFragments = false;
    } cases[] = {
        {R"({"k":1,"k":2,"j":{"k":3,"k":4},"k":[5]})",
         Dictionary{{"k", 1}, {"j", Dictionary{{"k", 3}}}}},
        {"[9223372036854775808,1.0,1e3,-0.5]", Array{9223372036854775808.0, 1.0, 1000.0, -0.5}},
        {R"([true,false,null,"\u00e9\ud83d\ude00"])",
         Array{true, false, Null{}, "\xC3\xA9\xF0\x9F\x98\x80"}},
        {R"( "text" )", "text", true},
    };
    EXPECT_TRUE(JSONObjectWithData(bytes(nested(512))).hasValue());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        const auto parsed = JSONObjectWithData(bytes(testCase.text), testCase.allowFragments);
        ASSERT_TRUE(parsed.hasValue()) << parsed.error().description;
        EXPECT_EQ(*parsed, testCase.expected);
    }
}

TEST(JSONParsingTest, RefusesMalformedTextWithAReadableReason) {
    struct Case {
        std::string text;
        const char* reasonPart;
    } cases[] = {
        {"", "unexpected end of input"},
        {R"("text")", "fragment"},
        {std::string("[1]\0{", 5), "NUL byte at offset 3"},
        {"[\"\xFF\"]", "ill-formed UTF-8"},
        {R"(["\ud800"])", "surrogate"},
        {"[1e400]", "number overflow"},
        {nested(513), "nested deeper than 512 levels"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text.substr(0, 60));
        const auto parsed = JSONObjectWithData(bytes(testCase.text));
        ASSERT_FALSE(parsed.hasValue());
        EXPECT_NE(parsed.error().description.find(testCase.reasonPart), std::string::npos)
            << parsed.error().description;
    }
    // The reason stays short and valid UTF-8 whatever the input.
    const std::string hostile = "[\"" + std::string(100000, 'a') + "\xE9\"]";
    const auto parsed = JSONObjectWithData(bytes(hostile));
    ASSERT_FALSE(parsed.hasValue());
    EXPECT_LT(parsed.error().description.size(), 300u) << parsed.error().description;
    EXPECT_TRUE(isValidJSONObject(Array{parsed.error().description}));
}

// The error description of a failed decoding, or "none" when it succeeded.
template <typename T>
std::string failure(const Expected<T>& result) {
    return result ? "none" : result.error().description;
}

TEST(KeyedDecodingContainerTest, FollowsTheStrictRules) {
    const auto decode = [](const std::string& text) {
        auto container = KeyedDecodingContainer::fromData(bytes(text));
        EXPECT_TRUE(container) << text;
        return std::move(container).value();
    };
    // 64-bit integers: whole numbers that fit.
    EXPECT_EQ(*decode(R"({"a":9223372036854775807})").decodeInt64("a"), 9223372036854775807);
    EXPECT_EQ(failure(decode(R"({"a":1.5})").decodeInt64("a")),
              R"("a": expected a 64-bit integer, found 1.5)");
    EXPECT_EQ(failure(decode(R"({"a":9223372036854775808})").decodeInt64("a")),
              R"("a": expected a 64-bit integer, found 9.223372036854776e+18)");
    // Absent and null: required keys fail, optional ones are none; the wrong kind fails either.
    EXPECT_EQ(failure(decode(R"({"A":"m"})").decodeString("a")), R"(key "a" not found)");
    EXPECT_EQ(failure(decode(R"({"a":null})").decodeString("a")),
              R"("a": expected a string, found null)");
    EXPECT_EQ(*decode(R"({"a":null})").decodeInt64IfPresent("a"), std::nullopt);
    EXPECT_EQ(failure(decode(R"({"a":"3"})").decodeInt64IfPresent("a")),
              R"("a": expected a 64-bit integer, found "3")");
    EXPECT_EQ(*decode(R"({"a":1700000000123})").decodeDouble("a"), 1700000000123.0);
    EXPECT_EQ(failure(decode(R"({"a":"2024-01-01"})").decodeDate("a")),
              R"("a": expected a date (a number of seconds since 2001-01-01), found "2024-01-01")");
    EXPECT_EQ(failure(decode(R"({"a":["a.com",3]})").decodeStringArray("a")),
              R"("a"[1]: expected a string, found 3)");
    // The first of duplicate keys wins, even when it is null.
    EXPECT_EQ(*decode(R"({"a":"first","a":"second"})").decodeString("a"), "first");
    EXPECT_EQ(*decode(R"({"a":null,"a":"x"})").decodeStringIfPresent("a"), std::nullopt);
    // A long value is cut short in the description.
    EXPECT_EQ(failure(decode(R"({"a":")" + std::string(100, 'x') + R"("})").decodeInt64("a")),
              R"("a": expected a 64-bit integer, found ")" + std::string(48, 'x') + R"(…")");
}

}  // namespace
}  // namespace base::json
