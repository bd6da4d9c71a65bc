#include "base/url/URL.h"

#include <gtest/gtest.h>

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

}  // namespace
