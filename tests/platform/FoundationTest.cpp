#include <gtest/gtest.h>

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
    const std::pair<const char*, const char*> cases[] = {
        {"https://user:secret@WWW.Example.com:444/a\\b\"c<d>?q=1#f", "WWW.Example.com"},
        {"https://[2001:db8::1]:443/", "2001:db8::1"},
        {"https://ex%61mple.com/path%20with%20escapes", "example.com"},
        {"https://b%C3%BCcher.example/", "b%C3%BCcher.example"},
        // An empty authority, or none.
        {"https://:443/", ""},
        {"https:///path", "no host"},
        {"example.com/path", "no host"},
        {"example.com/a|b", "refused"},
        // The authority itself must be well formed.
        {"https://exa mple.com/", "refused"},
        {"http://[::1/", "refused"},
    };
    for (const auto& [text, host] : cases) {
        const auto url = base::URL::fromString(text);
        EXPECT_EQ(url ? url->host().value_or("no host") : "refused", host) << text;
    }
}

TEST(UTF8Test, TellsValidCutOffAndInvalidText) {
    using enum base::UTF8Validity;
    const std::pair<std::string, base::UTF8Validity> cases[] = {
        // ASCII, two to four bytes, and the highest code point.
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", valid},
        {"caf\xC3", cutOff},
        {"a\x80", invalid},             // a stray continuation
        {"\xC0\xAF", invalid},          // an overlong slash
        {"\xED\xA0\x80", invalid},      // a surrogate
        {"\xF4\x90\x80\x80", invalid},  // above U+10FFFF
        {"\xED\xA0", invalid},          // the cut-off start of a surrogate
        {"\xC3x", invalid},             // a cut character before more text
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(base::validateUTF8(text), expected) << testing::PrintToString(text);
    }
}

// An argument of the wrong kind, or none, shows as "<invalid>"; a placeholder inside an argument
// is not expanded, and a "%" that starts no placeholder is kept.
TEST(LogTest, FormatsPlaceholders) {
    EXPECT_EQ(
        base::formatLogMessage(
            "%{public}ld %{bool,public}d %{bool,public}d %{public}s 100% %{public}ld %{public}s",
            {std::int64_t{-7}, true, false, std::string("%{public}s"), std::string("x")}),
        "-7 true false %{public}s 100% <invalid> <invalid>");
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
    const std::pair<Value, const char*> cases[] = {
        {Dictionary{{"b", true}, {"a", Array{1, -2.5, Null{}, "x\"y\n"}}},
         R"({"b":true,"a":[1,-2.5,null,"x\"y\n"]})"},
        {Array{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},
         "[-9223372036854775808,9223372036854775807]"},
        {Array{1.0, false, "é/\x01"}, "[1.0,false,\"é/\\u0001\"]"},
        // Doubles in the shortest text that reads back bit for bit.
        {Array{0.1, 1.0 / 3, 5e-324, std::numeric_limits<double>::max(), -0.0},
         "[0.1,0.3333333333333333,5e-324,1.7976931348623157e+308,-0.0]"},
        {Array{Data{1, 2}}, "none"},
        {Dictionary{{"a", std::numeric_limits<double>::infinity()}}, "none"},
        {Array{"\xC3\x28"}, "none"},
    };
    for (const auto& [object, text] : cases) {
        const auto data = dataWithJSONObject(object);
        EXPECT_EQ(data ? std::string(data->begin(), data->end()) : "none", text);
        EXPECT_EQ(isValidJSONObject(object), data.hasValue()) << text;
    }
}

// What parsing `text` gives: the value written back, or why it was refused.
std::string parsed(const std::string& text, bool allowFragments = false) {
    const auto value = JSONObjectWithData(bytes(text), allowFragments);
    const auto written = value ? dataWithJSONObject(*value) : value.error();
    return written ? std::string(written->begin(), written->end())
                   : "refused: " + written.error().description;
}

// Values are shown written back (the writer's case holds how); a refusal names what is wrong.
TEST(JSONParsingTest, BuildsTheValueModelOrRefusesWithAReason) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"k":1,"k":2,"j":{"k":3,"k":4},"k":[5]})", R"({"k":1,"j":{"k":3}})"},
        {"[9223372036854775808,1.0,1e3,-0.5]", "[9.223372036854776e+18,1.0,1000.0,-0.5]"},
        {R"([true,false,null,"\u00e9\ud83d\ude00"])", "[true,false,null,\"é😀\"]"},
        {nested(512), nested(512)},
        {"", "unexpected end of input"},
        {R"("text")", "fragment"},
        {std::string("[1]\0{", 5), "NUL byte at offset 3"},
        {"[\"\xFF\"]", "ill-formed UTF-8"},
        {R"(["\ud800"])", "surrogate"},
        {"[1e400]", "number overflow"},
        {nested(513), "nested deeper than 512 levels"},
    };
    for (const auto& [text, outcome] : cases) {
        EXPECT_NE(parsed(text).find(outcome), std::string::npos) << parsed(text);
    }
    const auto fragment = JSONObjectWithData(bytes(R"( "text" )"), true);
    EXPECT_TRUE(fragment && *fragment == Value("text"));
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
    EXPECT_EQ(failure(decode(R"({"a":"2024-01-01"})").decodeDate("a")),
              R"("a": expected a date (a number of seconds since 2001-01-01), found "2024-01-01")");
    EXPECT_EQ(failure(decode(R"({"a":["a.com",3]})").decodeStringArray("a")),
              R"("a"[1]: expected a string, found 3)");
    // A long value is cut short in the description.
    EXPECT_EQ(failure(decode(R"({"a":")" + std::string(100, 'x') + R"("})").decodeInt64("a")),
              R"("a": expected a 64-bit integer, found ")" + std::string(48, 'x') + R"(…")");
}

}  // namespace
}  // namespace base::json
