#include <gtest/gtest.h>

#include <string>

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
        {"https://www.youtube.com/results?search_query=a|b", true, "www.youtube.com"},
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
        {"https://exa|mple.com/", false, std::nullopt},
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
    const auto euro = base::decodeUTF8Character("\xE2\x82\xAC!");
    ASSERT_TRUE(euro);
    EXPECT_EQ(euro->codePoint, U'\u20AC');
    EXPECT_EQ(euro->length, 3u);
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
