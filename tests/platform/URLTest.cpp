#include "base/url/URL.h"

#include <gtest/gtest.h>

namespace {

TEST(URLTest, HostComponent) {
    struct Case {
        const char* text;
        bool parses;
        std::optional<std::string> host;
    } cases[] = {
        {"https://WWW.Example.com:444/path?q=1#f", true, "WWW.Example.com"},
        {"https://user:secret@example.com/", true, "example.com"},
        {"https://[2001:db8::1]:443/", true, "2001:db8::1"},
        {"//example.com/path", true, "example.com"},
        {"https:///path", true, ""},
        {"example.com/path", true, std::nullopt},
        {"mailto:someone@example.com", true, std::nullopt},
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

}  // namespace
