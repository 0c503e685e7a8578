// An in-process HTTP/1.1 server on 127.0.0.1 for tests: fixed routes, a record
// of every request, and the awkward responses real servers produce (chunked,
// slow, cut off mid-body).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvik::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // target without the query
  std::string query;   // after '?', empty when none
  HeaderList headers;  // in the order received, names as sent
  std::string body;
  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// How the body is framed on the wire.
enum class Framing {
  ContentLength,  // "Content-Length: <size of body>"
  Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
  CloseDelimited, // neither header; the server closes after the body
};

struct TestResponse {
  uint16_t status = 200;
  HeaderList headers;  // sent in this order, before the framing header
  std::string body;
  Framing framing = Framing::ContentLength;
  // When set, the body goes out in these pieces (body is then ignored), with
  // piece_delay before each piece after the first.
  std::vector<std::string> pieces;
  std::chrono::milliseconds piece_delay{0};
  // The pieces go out over and over until the client goes away: an endless
  // body (chunked or close-delimited).
  bool endless = false;
  // Wait before the status line goes out.
  std::chrono::milliseconds header_delay{0};
  // Cut the connection after this many body bytes (the announced length
  // still covers the whole body).
  std::optional<size_t> close_after_bytes;
};

// Builders for the common cases.
TestResponse text_response(uint16_t status, std::string body,
                           std::string content_type = "text/plain; charset=utf-8");
TestResponse json_response(uint16_t status, std::string json_text);
TestResponse chunked_response(std::vector<std::string> pieces,
                              std::chrono::milliseconds delay = std::chrono::milliseconds{0});
// Content-Length of the whole body, sent in pieces with a delay between them.
TestResponse slow_response(std::vector<std::string> pieces, std::chrono::milliseconds delay);
// Announces the whole body but closes after sent_bytes of it.
TestResponse truncated_response(std::string body, size_t sent_bytes);

using Handler = std::function<TestResponse(const RecordedRequest&)>;

class TestHttpServer {
 public:
  // Listens on 127.0.0.1 with a port chosen by the system; serves at once.
  // Unknown routes answer 404. When the environment names an HTTP proxy,
  // 127.0.0.1 is added to no_proxy so requests reach this server.
  // Handlers must return: the destructor waits for them.
  TestHttpServer();
  // Stops listening, cuts open connections and joins every thread.
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;

  // The handler runs on a server thread; a later route for the same method
  // and path replaces the earlier one. Paths match without the query.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, TestResponse fixed);

  // Every request received so far, oldest first (recorded before its handler runs).
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests arrived; false when limit passes first.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds{20}) const;
  void clear_requests();

  struct State;  // private

 private:
  std::shared_ptr<State> state_;
};

// A port on 127.0.0.1 that nothing listens on (bound and closed), for
// refused-connection tests.
uint16_t unused_local_port();

}  // namespace talvik::testing
