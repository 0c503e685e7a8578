// HTTP client over libcurl: TLS with the system certificates, proxies from
// the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/json.h"
#include "kiln/result.h"

namespace kiln {

struct HttpClient {
  std::optional<std::chrono::milliseconds> total_timeout;  // whole exchange, body included
  // Instead of a total, for bodies that take as long as the line needs:
  std::optional<std::chrono::milliseconds> connect_timeout;  // the connection, TLS included
  std::optional<std::chrono::milliseconds> headers_timeout;  // from the start to the answer's headers
  std::optional<std::chrono::milliseconds> silence_timeout;  // the longest wait for the body's next byte
};
Result<HttpClient> http_client_new();
Result<HttpClient> http_client_with_timeout(std::chrono::milliseconds total);

// A download on a slow line takes as long as it takes; only a stalled one fails.
struct HttpStreamLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds headers;
  std::chrono::milliseconds silence;
};
Result<HttpClient> http_client_with_limits(const HttpStreamLimits& limits);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
};
HttpRequest http_request(std::string method, std::string url);
HttpRequest http_post(std::string url);
HttpRequest& http_header(HttpRequest& req, std::string name, std::string value);
HttpRequest& http_json_content_type(HttpRequest& req);
// Compact JSON text as the body (the content type is set separately).
HttpRequest& http_json_body(HttpRequest& req, const Json& body);

class HttpResponse {
 public:
  struct Stream;  // private
  explicit HttpResponse(std::unique_ptr<Stream> stream);
  ~HttpResponse();
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;

  uint16_t status() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<uint64_t> content_length() const;
  // The next body chunk in arrival order; none at the end.
  Result<std::optional<std::vector<uint8_t>>> next_chunk();
  // The whole (rest of the) body, decoded by the Content-Type charset (UTF-8 when none).
  Result<std::string> text();
  Result<Json> json();

 private:
  std::unique_ptr<Stream> stream_;
};

// Returns once the status and headers have arrived; the body streams after.
Result<HttpResponse> http_send(const HttpClient& client, HttpRequest request);

// https anywhere; plain http only to this machine (127.0.0.1, [::1],
// localhost), judged by the host of the parsed address. Redirects are
// followed only to such addresses.
bool http_address_is_tls_or_local(std::string_view url);

// "Not Found" for 404, and so on; empty for unknown codes.
std::string_view http_reason_phrase(uint16_t status);

}  // namespace kiln
