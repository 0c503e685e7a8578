// The test server on its own, spoken to over a raw socket, so its wire format
// is checked independently of the HTTP client.
#include "test_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvik::testing {
namespace {

// Sends raw request bytes and reads until the server closes.
std::string exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(TestHttpServer, RecordsRequestAndAnswersWithLength) {
  TestHttpServer server;
  server.route("POST", "/echo", [](const RecordedRequest& r) { return text_response(201, "got " + r.body); });
  std::string reply = exchange(server.port(),
                               "POST /echo?x=1 HTTP/1.1\r\nHost: a\r\nX-B: 2\r\nx-a: 1\r\n"
                               "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_EQ(reply,
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\nConnection: close\r\n\r\ngot hello");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/echo");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].body, "hello");
  ASSERT_EQ(reqs[0].headers.size(), 5u);
  EXPECT_EQ(reqs[0].headers[1], (std::pair<std::string, std::string>{"X-B", "2"}));
  EXPECT_EQ(reqs[0].headers[2], (std::pair<std::string, std::string>{"x-a", "1"}));
  EXPECT_EQ(reqs[0].header("X-A"), "1");
}

TEST(TestHttpServer, ChunkedTruncatedAndUnknownRoutes) {
  TestHttpServer server;
  server.route("GET", "/c", chunked_response({"ab", "", "cde"}));
  server.route("GET", "/t", truncated_response("0123456789", 4));
  const std::string tail = " HTTP/1.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(exchange(server.port(), "GET /c" + tail),
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  EXPECT_EQ(exchange(server.port(), "GET /t" + tail),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123");
  EXPECT_NE(exchange(server.port(), "GET /none" + tail).find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  EXPECT_TRUE(server.wait_for_requests(3));
}

TEST(TestHttpServer, StopsWhileASlowBodyIsStillGoing) {
  auto server = std::make_unique<TestHttpServer>();
  server->route("GET", "/slow", slow_response({"a", "b"}, std::chrono::hours{1}));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server->port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = "GET /slow HTTP/1.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(server->wait_for_requests(1));
  server.reset();  // must not wait for the hour
  ::close(fd);
}

}  // namespace
}  // namespace talvik::testing
