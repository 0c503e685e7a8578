// The HTTP client against the in-process test server.
#include "kiln/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "test_http_server.h"

namespace kiln {
namespace {

using talvik::testing::chunked_response;
using talvik::testing::RecordedRequest;
using talvik::testing::slow_response;
using talvik::testing::TestHttpServer;
using talvik::testing::TestResponse;
using talvik::testing::text_response;
using talvik::testing::truncated_response;
using namespace std::chrono_literals;

HttpResponse send_ok(HttpRequest req, const HttpClient& client = HttpClient{}) {
  auto res = http_send(client, std::move(req));
  if (!res) ADD_FAILURE() << res.error();
  return std::move(*res);
}

std::string chunk_text(const std::vector<uint8_t>& c) { return std::string(c.begin(), c.end()); }

// Reads every chunk; the error text, if any, goes into error.
std::vector<std::string> drain(HttpResponse& res, std::string* error = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto c = res.next_chunk();
    if (!c) {
      if (error) *error = c.error();
      else ADD_FAILURE() << c.error();
      return out;
    }
    if (!*c) return out;
    out.push_back(chunk_text(**c));
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

TEST(HttpClient, SendsHeadersInOrderAndReadsTheAnswer) {
  TestHttpServer server;
  TestResponse answer = text_response(201, "{\"ok\":true}", "application/json");
  answer.headers.emplace_back("X-Second", "2");
  answer.headers.emplace_back("x-first", "1");
  server.route("POST", "/functions/v1/record-session", answer);

  HttpRequest req = http_post(server.url("/functions/v1/record-session"));
  http_json_content_type(req);
  http_header(req, "Authorization", "Bearer token");
  http_header(req, "x-app-version", "1.1.4");
  http_json_body(req, Json{{"text", "Grüße"}, {"duration_seconds", 61}});
  auto res = send_ok(std::move(req));

  EXPECT_EQ(res.status(), 201);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.header("X-FIRST"), "1");
  EXPECT_EQ(res.header("missing"), std::nullopt);
  EXPECT_EQ(res.content_length(), 11u);
  auto json = res.json();
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ((*json)["ok"], true);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "{\"text\":\"Grüße\",\"duration_seconds\":61}");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  // Our own headers keep their relative order and spelling.
  std::vector<std::string> ours;
  for (const auto& [k, v] : r.headers) {
    if (k == "Content-Type" || k == "Authorization" || k == "x-app-version") ours.push_back(k + ": " + v);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json", "Authorization: Bearer token",
                                            "x-app-version: 1.1.4"}));
}

TEST(HttpClient, PostWithoutContentTypeIsNotLabelledAsAForm) {
  TestHttpServer server;
  server.route("POST", "/p", text_response(204, ""));
  HttpRequest req = http_post(server.url("/p"));
  req.body = "raw";
  auto res = send_ok(std::move(req));
  EXPECT_EQ(res.status(), 204);
  auto text = res.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(server.requests()[0].body, "raw");
}

TEST(HttpClient, LargeJsonBodyGoesOutAtOnceAndBrokenTextDoesNotThrow) {
  TestHttpServer server;
  server.route("POST", "/polish", text_response(200, "{}", "application/json"));
  // curl would ask for 100-continue before a body this size and wait for it.
  const std::string transcript(200 * 1024, 'x');
  HttpRequest req = http_post(server.url("/polish"));
  http_json_content_type(req);
  http_json_body(req, Json{{"text", transcript}, {"context", std::string("Gr\xFC")}});
  auto res = send_ok(std::move(req));
  EXPECT_EQ(res.status(), 200);
  ASSERT_EQ(server.request_count(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.header("Expect"), std::nullopt);
  EXPECT_EQ(r.body, "{\"text\":\"" + transcript + "\",\"context\":\"Gr\uFFFD\"}");
}

TEST(HttpClient, DecodesTextByCharset) {
  struct Case {
    const char* content_type;
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"text/plain", "Gr\xC3\xBC\xC3\x9F" "e", "Grüße"},
      {"text/plain; charset=utf-8", "\xE2\x82\xAC", "€"},
      {"text/plain; charset=ISO-8859-1", "Gr\xFC\xDF" "e", "Grüße"},
      {"text/plain; charset=latin1", "\xE4", "ä"},
      {"text/plain;charset=\"windows-1252\"", "\x80 \x93x\x94", "€ “x”"},
      {"text/plain; charset=us-ascii", "abc", "abc"},
      {"text/plain; charset=utf-8", "a\xFF" "b\xF0\x9F\x98", "a\uFFFDb\uFFFD"},
      {"text/plain", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"text/plain; charset=no-such-charset", "\xC3\xA4", "ä"},
  };
  TestHttpServer server;
  for (size_t i = 0; i < std::size(cases); ++i) {
    server.route("GET", "/t" + std::to_string(i), text_response(200, cases[i].body, cases[i].content_type));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].content_type);
    auto res = send_ok(http_request("GET", server.url("/t" + std::to_string(i))));
    auto text = res.text();
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, cases[i].text);
  }
}

TEST(HttpClient, ChunkedBodyArrivesInOrderWithoutALength) {
  TestHttpServer server;
  server.route("GET", "/c", chunked_response({"first-", "second-", "third"}, 50ms));
  auto res = send_ok(http_request("GET", server.url("/c")));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.content_length(), std::nullopt);
  auto chunks = drain(res);
  EXPECT_EQ(joined(chunks), "first-second-third");
  auto again = res.next_chunk();  // the end stays the end
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // A piece is handed out as it comes, not with the end: here the end never comes.
  server.route("GET", "/first", chunked_response({"first-", "never"}, std::chrono::hours{1}));
  auto streaming = send_ok(http_request("GET", server.url("/first")));
  auto first = streaming.next_chunk();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  const std::string got = chunk_text(**first);
  EXPECT_TRUE(!got.empty() && std::string_view("first-").starts_with(got)) << got;
}

TEST(HttpClient, LargeBodyStreamsCompletely) {
  std::string body(20 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  TestHttpServer server;
  server.route("GET", "/big", text_response(200, body, "application/octet-stream"));
  auto res = send_ok(http_request("GET", server.url("/big")));
  EXPECT_EQ(res.content_length(), body.size());
  // A slow reader at first: the queue fills and the transfer must wait, not drop data.
  std::this_thread::sleep_for(200ms);
  auto chunks = drain(res);
  EXPECT_TRUE(joined(chunks) == body);
}

TEST(HttpClient, ReturnsAtHeadersWhileTheBodyIsStillComing) {
  TestHttpServer server;
  server.route("GET", "/slow", slow_response({"head", "tail"}, 300ms));
  auto res = send_ok(http_request("GET", server.url("/slow")));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.content_length(), 8u);
  auto text = res.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "headtail");
}

TEST(HttpClient, TotalTimeoutCoversTheBody) {
  TestHttpServer server;
  server.route("GET", "/stall", slow_response({"part", "never"}, std::chrono::hours{1}));
  auto client = http_client_with_timeout(800ms);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  // Under load the time-out may come before the headers; then the send reports it.
  auto sent = http_send(*client, http_request("GET", server.url("/stall")));
  std::string error;
  if (sent) {
    EXPECT_EQ(sent->status(), 200);
    auto chunks = drain(*sent, &error);
    EXPECT_TRUE(std::string_view("part").starts_with(joined(chunks))) << joined(chunks);
  } else {
    error = sent.error();
  }
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(HttpClient, TotalTimeoutBeforeTheHeadersFailsTheSend) {
  TestHttpServer server;
  TestResponse late = text_response(200, "late");
  late.header_delay = std::chrono::hours{1};
  server.route("GET", "/late", late);
  auto client = http_client_with_timeout(500ms);
  ASSERT_TRUE(client);
  const std::string url = server.url("/late");
  auto res = http_send(*client, http_request("GET", url));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().starts_with("error sending request for url (" + url + "): ")) << res.error();
  EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
}

// Limits for long downloads: a body slower than all of them together
// arrives whole; a server that stops sending, or never answers, fails soon.
TEST(HttpClient, StreamLimitsBoundSilenceNotLength) {
  TestHttpServer server;
  std::vector<std::string> steady;
  for (int i = 0; i < 10; ++i) steady.push_back("piece " + std::to_string(i) + ";");
  TestResponse late = text_response(200, "late");
  late.header_delay = std::chrono::hours{1};
  server.route("GET", "/steady", slow_response(steady, 200ms));
  server.route("GET", "/stalls", slow_response({"part", "never"}, std::chrono::hours{1}));
  server.route("GET", "/late", late);
  auto client = http_client_with_limits({.connect = 1s, .headers = 1s, .silence = 1s});
  ASSERT_TRUE(client);
  struct Case {
    const char* path;
    std::string body;   // what arrives before the end or the failure
    std::string error;  // empty: none
  } cases[] = {
      {"/steady", joined(steady), ""},
      {"/stalls", "part", "error reading a response body from url (" + server.url("/stalls") + "): no data arrived for 1 second"},
      {"/late", "", "error sending request for url (" + server.url("/late") + "): no answer within 1 second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    auto sent = http_send(*client, http_request("GET", server.url(c.path)));
    std::string error, body;
    if (sent) {
      body = joined(drain(*sent, &error));
    } else {
      error = sent.error();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(body, c.body);
    EXPECT_EQ(error, c.error);
    if (c.error.empty()) EXPECT_GT(took, 1800ms);
    else EXPECT_LT(took, 20s);
  }
}

TEST(HttpClient, ConnectionCutMidBodyIsAnError) {
  TestHttpServer server;
  server.route("GET", "/cut", truncated_response("0123456789", 4));
  auto res = send_ok(http_request("GET", server.url("/cut")));
  EXPECT_EQ(res.content_length(), 10u);
  std::string error;
  auto chunks = drain(res, &error);
  EXPECT_EQ(joined(chunks), "0123");
  EXPECT_FALSE(error.empty());
  auto text = http_send(HttpClient{}, http_request("GET", server.url("/cut")))->text();
  EXPECT_FALSE(text);
}

TEST(HttpClient, RefusedConnectionAndBadRequestsFailWithOneLine) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(talvik::testing::unused_local_port()) + "/x";
  auto res = http_send(HttpClient{}, http_request("GET", refused));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().starts_with("error sending request for url (" + refused + "): ")) << res.error();
  EXPECT_EQ(res.error().find('\n'), std::string::npos);

  for (const char* url : {"", "/functions/v1/record-session", "file:///etc/passwd", "not a url"}) {
    SCOPED_TRACE(url);
    auto bad = http_send(HttpClient{}, http_post(url));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().find('\n'), std::string::npos);
  }

  TestHttpServer server;
  HttpRequest injected = http_post(server.url("/p"));
  http_header(injected, "Authorization", "Bearer x\r\nX-Injected: 1");
  EXPECT_FALSE(http_send(HttpClient{}, std::move(injected)));
  HttpRequest bad_name = http_post(server.url("/p"));
  http_header(bad_name, "Bad Name", "v");
  EXPECT_FALSE(http_send(HttpClient{}, std::move(bad_name)));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, ErrorStatusKeepsItsBodyAndReasonPhrase) {
  TestHttpServer server;
  auto res = send_ok(http_request("GET", server.url("/models/ggml.bin")));
  EXPECT_EQ(res.status(), 404);
  EXPECT_EQ(http_reason_phrase(res.status()), "Not Found");
  auto text = res.text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "no route for GET /models/ggml.bin");

  auto json = send_ok(http_request("GET", server.url("/x")));
  auto parsed = json.json();
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with("error decoding response body: ")) << parsed.error();
}

TEST(HttpClient, FollowsRedirects) {
  TestHttpServer server;
  TestResponse moved = text_response(302, "moved");
  moved.headers.emplace_back("Location", server.url("/there"));
  server.route("GET", "/here", moved);
  server.route("GET", "/there", text_response(200, "arrived"));
  auto res = send_ok(http_request("GET", server.url("/here")));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.text().value_or(""), "arrived");
}

// Redirects go only where the first address could have gone: plain http
// stays on this machine, so no body is re-sent in the clear elsewhere.
TEST(HttpClient, RedirectsToPlainHttpElsewhereAreRefused) {
  TestHttpServer server;
  server.route("GET", "/there", text_response(200, "arrived"));
  server.route("POST", "/there", text_response(200, "posted"));
  struct Case {
    const char* method;
    uint16_t status;
    std::string location;
    std::string refused;  // the address named in the error; empty when followed
  };
  const std::string port = std::to_string(server.port());
  const std::vector<Case> cases = {
      {"GET", 302, "http://example.invalid/i.sh", "http://example.invalid/i.sh"},
      {"GET", 301, "http://127.0.0.1:" + port + "@example.invalid/i.sh", "http://127.0.0.1:" + port + "@example.invalid/i.sh"},
      {"POST", 307, "http://example.invalid/upload", "http://example.invalid/upload"},
      {"POST", 308, "http://203.0.113.9:" + port + "/there", "http://203.0.113.9:" + port + "/there"},
      {"GET", 302, "/there", ""},
      {"GET", 303, "http://localhost:" + port + "/there", ""},
      {"POST", 307, server.url("/there"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " " + c.location);
    TestResponse moved = text_response(c.status, "moved");
    moved.headers.emplace_back("Location", c.location);
    server.route(c.method, "/here", moved);
    HttpRequest req = http_request(c.method, server.url("/here"));
    req.body = c.method == std::string("POST") ? "secret body" : "";
    auto res = http_send(HttpClient{}, std::move(req));
    if (c.refused.empty()) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status(), 200);
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("refusing a redirect to " + c.refused + ": plain http goes only to this machine"),
              std::string::npos)
        << res.error();
  }
}

// curl follows a Location on any 3xx; the rule holds for each of them, so a
// 305 cannot send the installer request, nor a 306 the dictated text, in the
// clear to another host. The Windows client follows only the usual five and
// hands the others back unfollowed.
TEST(HttpClient, EveryRedirectStatusKeepsThePlainHttpRule) {
  TestHttpServer server;
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(server.port()) + "/there";
  for (const char* method : {"GET", "POST"}) {
    for (uint16_t status : {300, 305, 306, 399}) {
      SCOPED_TRACE(std::string(method) + " " + std::to_string(status));
      server.clear_requests();
      TestResponse moved = text_response(status, "moved");
      moved.headers.emplace_back("Location", elsewhere);
      server.route(method, "/here", moved);
      HttpRequest req = http_request(method, server.url("/here"));
      req.body = method == std::string("POST") ? "Ich ueberweise 5000 Euro" : "";
      auto res = http_send(HttpClient{}, std::move(req));
#ifndef _WIN32
      ASSERT_FALSE(res) << res->status();
      EXPECT_NE(res.error().find("refusing a redirect to " + elsewhere + ": plain http goes only to this machine"),
                std::string::npos)
          << res.error();
#else
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->status(), status);
#endif
      EXPECT_EQ(server.request_count(), 1u);
    }
  }
}

// A body read whole is bounded, and its JSON depth too.
TEST(HttpClient, WholeBodyReadsAreBounded) {
  TestHttpServer server;
  const std::string big(9u << 20, 'x');
  server.route("GET", "/announced", text_response(200, big));
  server.route("GET", "/chunked", chunked_response(std::vector<std::string>(9, std::string(1u << 20, 'x'))));
  server.route("GET", "/deep", text_response(200, std::string(100000, '[') + std::string(100000, ']'),
                                             "application/json"));
  server.route("GET", "/fits", text_response(200, std::string(8u << 20, 'y')));
  for (const char* path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    auto text = send_ok(http_request("GET", server.url(path))).text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "error decoding response body: the body is larger than 8388608 bytes");
    auto json = send_ok(http_request("GET", server.url(path))).json();
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error(), "error decoding response body: the body is larger than 8388608 bytes");
  }
  auto deep = send_ok(http_request("GET", server.url("/deep"))).json();
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested deeper than 512 levels"), std::string::npos) << deep.error();
  EXPECT_EQ(send_ok(http_request("GET", server.url("/fits"))).text().value_or("").size(), size_t(8u << 20));
}

// curl reads addresses as C strings: a NUL would cut one short unseen.
TEST(HttpClient, AddressWithANulByteIsRefused) {
  TestHttpServer server;
  auto res = http_send(HttpClient{}, http_request("GET", server.url("/x") + std::string("\0.evil.example", 14)));
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("the URL holds a NUL byte"), std::string::npos) << res.error();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, DroppingAResponseMidBodyDoesNotWait) {
  TestHttpServer server;
  server.route("GET", "/stall", slow_response({"part", "never"}, std::chrono::hours{1}));
  auto start = std::chrono::steady_clock::now();
  {
    auto res = send_ok(http_request("GET", server.url("/stall")));
    auto first = res.next_chunk();
    ASSERT_TRUE(first && *first);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(http_reason_phrase(200), "OK");
  EXPECT_EQ(http_reason_phrase(404), "Not Found");
  EXPECT_EQ(http_reason_phrase(426), "Upgrade Required");
  EXPECT_EQ(http_reason_phrase(503), "Service Unavailable");
  EXPECT_EQ(http_reason_phrase(299), "");
}

}  // namespace
}  // namespace kiln
