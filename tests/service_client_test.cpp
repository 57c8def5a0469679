/*
 * Checks the JSON and HTTP pieces of the service client without any network traffic: bodies are
 * built and compared as exact text, answers are decoded from literals, and upload requests are
 * inspected but not sent. Decoding yields either a record or an error whose message is part of
 * what is checked. The tests are independent of each other except for `server`, a shared variable
 * that the upload test replaces and later puts back.
 */
#include "service_client.h"

#include <gtest/gtest.h>

#include "settings.h"

namespace ruxo {
namespace {

TEST(ServiceClientTest, CreateAndEndBodies) {
  // Empty arguments leave their member out altogether, so two of them give a bare object.
  EXPECT_EQ(createBody("", ""), "{}");
  EXPECT_EQ(createBody("a<b & c>", ""), R"({"title":"a\u003cb \u0026 c\u003e"})");
  EXPECT_EQ(createBody("", "2h"), R"({"ttl":"2h"})");
  EXPECT_EQ(createBody("t", "30m"), R"({"title":"t","ttl":"30m"})");
  // Unlike the create body, a missing exit code is still written, as null, which keeps it distinct
  // from exit code 0.
  EXPECT_EQ(endBody("interrupted", std::nullopt), R"({"exit":null,"reason":"interrupted"})");
  EXPECT_EQ(endBody("eof", 0), R"({"exit":0,"reason":"eof"})");
  EXPECT_EQ(endBody("eof", -1), R"({"exit":-1,"reason":"eof"})");
}

TEST(ServiceClientTest, DecodesCreateAnswers) {
  struct Case {
    const char* body;
    const char* id;
    const char* url;
    const char* key;
  };
  // Members that are absent or null end up as empty strings, and text after the first complete
  // JSON value is ignored.
  const Case cases[] = {
      {R"({"id":"a","url":"http://x/s/a","key":"k"})", "a", "http://x/s/a", "k"},
      {R"({"ID":"a","Url":"u","KEY":"k","extra":[1,2]})", "a", "u", "k"},
      {"null", "", "", ""},
      {R"({"id":null,"url":"u"})", "", "u", ""},
      {R"({"id":"a"} trailing garbage {)", "a", "", ""},
      {"  {\"id\":\"a\"}\n", "a", "", ""},
      {"{}", "", "", ""},
      // The Kelvin sign folds to k, as member names are matched without case.
      {"{\"\u212Aey\":\"k\"}", "", "", "k"},
      // A later member of the same name wins.
      {R"({"id":"first","Id":"second"})", "second", "", ""},
  };
  for (const Case& c : cases) {
    auto record = decodeCreated(c.body);
    ASSERT_TRUE(record) << c.body << ": " << record.error().message();
    EXPECT_EQ(record->ID, c.id) << c.body;
    EXPECT_EQ(record->URL, c.url) << c.body;
    EXPECT_EQ(record->Key, c.key) << c.body;
  }
}

TEST(ServiceClientTest, RejectsBadCreateAnswers) {
  const char* bodies[] = {"", "   ", "{", "[1,2]", "\"text\"", "42", R"({"id":5})",
                          R"({"url":{"a":1}})", R"({"key":true})", "nul"};
  for (const char* body : bodies) {
    auto record = decodeCreated(body);
    EXPECT_FALSE(record) << body;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!record) {
      EXPECT_TRUE(record.error().message().starts_with("json: ")) << body;
    }
  }
  EXPECT_EQ(decodeCreated("").error().message(), "json: unexpected end of JSON input");
}

// Answers nested deeper than 10000 levels are refused before they are parsed, also
// when the deep part would be ignored; brackets inside strings do not count.
TEST(ServiceClientTest, RefusesAnswersNestedTooDeep) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  EXPECT_TRUE(decodeCreated(nested(10000)));
  EXPECT_EQ(decodeCreated(nested(10001)).error().message(), "json: exceeded max depth");
  // These arrays are never closed, yet the depth error is the one reported.
  EXPECT_EQ(decodeCreated(std::string(100000, '[')).error().message(),
            "json: exceeded max depth");
  std::string bracketsInString = "{\"id\":\"" + std::string(20000, '[') + "\"}";
  auto record = decodeCreated(bracketsInString);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ID.size(), 20000u);
}

TEST(ServiceClientTest, TrimsUnicodeSpace) {
  EXPECT_EQ(trimSpace("  \t\r\n<h1>down</h1>\n\n"), "<h1>down</h1>");
  // Each of these spaces takes several bytes in UTF-8, so trimming has to recognise whole
  // characters at both ends.
  EXPECT_EQ(trimSpace("\u00A0\u3000x\u2009\u0085"), "x");
  EXPECT_EQ(trimSpace(""), "");
  EXPECT_EQ(trimSpace(" \n "), "");
  // A character cut in half at the end is not space and stays.
  EXPECT_EQ(trimSpace("ab\xE2\x80"), "ab\xE2\x80");
}

TEST(ServiceClientTest, UploadRequestShape) {
  created c{.ID = "s1", .URL = "u", .Key = "k"};
  std::string saved = server;
  server = "http://127.0.0.1:9";
  // The address comes from `server` and the ID, with the query appended as given; the record's own
  // URL "u" plays no part.
  auto run = uploadRequest(c, "?keepopen=1", "");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->url, "http://127.0.0.1:9/s/s1?keepopen=1");
  // An empty content type adds no header, leaving the key alone; naming one below makes two.
  ASSERT_EQ(run->headers.size(), 1u);
  EXPECT_EQ(run->headers[0].name, "X-Ruxo-Key");
  auto pipe = uploadRequest(c, "", "application/octet-stream");
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->headers.size(), 2u);
  c.ID = "bad\nid";
  auto bad = uploadRequest(c, "", "");
  ASSERT_FALSE(bad);
  // The newline appears escaped in the message, which keeps the error on one line.
  EXPECT_EQ(bad.error().message(),
            "parse \"http://127.0.0.1:9/s/bad\\nid\": net/url: invalid control character in URL");
  server = saved;
}

}  // namespace
}  // namespace ruxo
