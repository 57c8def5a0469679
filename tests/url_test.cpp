#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace ruxo {
namespace {

struct ParseCase {
  const char* url;
  const char* error;  // empty: it parses
};

// Request URLs as the client builds them: the base URL with a path appended.
const ParseCase kParseCases[] = {
    {"https://ruxo.example/api/streams", ""},
    {"http://127.0.0.1:8737/s/abc/end", ""},
    {"http://[::1]:8080/api/streams", ""},
    {"http://[fe80::1%25en0]:8080/api/streams", ""},
    {"https://ci:s3cret@ruxo.example/api/streams", ""},
    {"https://ci@ruxo.example/api/streams", ""},
    {"/api/streams", ""},                    // no scheme or host: built, fails when sent
    {"localhost:8737/api/streams", ""},       // "localhost" taken for a scheme
    {"https://ruxo.example/s/x?%zz", ""},    // the query is not checked
    {"http://[::1/api/streams", R"(parse "http://[::1/api/streams": missing ']' in host)"},
    {"http://exa mple.com/api/streams",
     R"(parse "http://exa mple.com/api/streams": invalid character " " in host name)"},
    {"http://host:80a/api/streams", R"(parse "http://host:80a/api/streams": invalid port ":80a" after host)"},
    {"http://[::1]x/api/streams", R"(parse "http://[::1]x/api/streams": invalid port "x" after host)"},
    {"http://ho%41st/api/streams", R"(parse "http://ho%41st/api/streams": invalid URL escape "%41")"},
    {"http://host/a%zzb", R"(parse "http://host/a%zzb": invalid URL escape "%zz")"},
    {"http://host/a%2", R"(parse "http://host/a%2": invalid URL escape "%2")"},
    {"http://host/api\x7fstreams",
     "parse \"http://host/api\\x7fstreams\": net/url: invalid control character in URL"},
    {"://host/api/streams", R"(parse "://host/api/streams": missing protocol scheme)"},
    {"1http:x/y", R"(parse "1http:x/y": first path segment in URL cannot contain colon)"},
    {"http://us er@host/x", R"(parse "http://us er@host/x": net/url: invalid userinfo)"},
    {"http://host/x#a%zz", R"(parse "http://host/x#a%zz": invalid URL escape "%zz")"},
    // A password is never shown, not even in the error of a URL that does not parse.
    {"https://ci:s3cret@[::1/api/streams",
     R"(parse "https://ci:xxxxx@[::1/api/streams": missing ']' in host)"},
};

class ParseUrlTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrlTest, ParsesAsGoDoes) {
  const ParseCase& c = GetParam();
  auto result = parseUrl(c.url);
  if (std::string(c.error).empty()) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseUrlTest, ::testing::ValuesIn(kParseCases));

struct RedactCase {
  const char* url;
  const char* redacted;
};

const RedactCase kRedactCases[] = {
    {"https://ci:s3cret@ruxo.example", "https://ci:xxxxx@ruxo.example"},
    {"https://ci:s3cret@ruxo.example/api/streams?x=1", "https://ci:xxxxx@ruxo.example/api/streams?x=1"},
    {"https://ci:@ruxo.example", "https://ci:xxxxx@ruxo.example"},
    {"https://ci@ruxo.example", "https://ci@ruxo.example"},
    {"https://ruxo.example/a:b@c", "https://ruxo.example/a:b@c"},
    {"https://ruxo.example:443/x", "https://ruxo.example:443/x"},
    {"https://a:b:c@d@ruxo.example", "https://a:xxxxx@ruxo.example"},
    // A password holding "/" or "#" makes the URL unparsable; it is hidden all the same.
    {"https://ci:pa/ss@ruxo.example", "https://ci:xxxxx@ruxo.example"},
    {"https://ci:pa#ss@ruxo.example", "https://ci:xxxxx@ruxo.example"},
    {"//ci:s3cret@ruxo.example", "//ci:xxxxx@ruxo.example"},
    {"not a url", "not a url"},
};

TEST(RedactUrl, HidesOnlyThePassword) {
  for (const RedactCase& c : kRedactCases) EXPECT_EQ(redactUrl(c.url), c.redacted) << c.url;
}

}  // namespace
}  // namespace ruxo
