// The portable half of the HTTP client: request building and checks, the
// response's bounded chunk queue and its readers. The transfer itself is the
// system's (http_curl.cc, http_win.cc): it runs on a thread of its own and
// feeds the queue, so a slow reader holds the transfer back instead of
// buffering it whole.
#include "kiln/http.h"

#include <algorithm>
#include <cctype>

#include "services/http_charset.h"
#include "services/http_stream.h"

namespace kiln {

namespace services {

bool http_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view http_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string http_one_line(std::string_view s) {
  std::string out(http_trim(s));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::optional<std::string> http_find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (http_iequals(k, name)) return v;
  }
  return std::nullopt;
}

namespace {
std::string span_text(std::chrono::milliseconds span) {
  const auto ms = span.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}
}  // namespace

std::string http_headers_timeout_text(std::chrono::milliseconds limit) {
  return "no answer within " + span_text(limit);
}

std::string http_silence_timeout_text(std::chrono::milliseconds limit) {
  return "no data arrived for " + span_text(limit);
}

}  // namespace services

namespace {

using services::http_find_header;
using services::http_one_line;

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Control characters (tab aside) could end the header line or smuggle another.
bool is_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7F;
  });
}

}  // namespace

HttpResponse::Stream::~Stream() {
  {
    std::lock_guard lock(mu);
    cancel = true;
  }
  cv.notify_all();
  transport.reset();
}

void HttpResponse::Stream::publish_headers(uint16_t code, services::HttpHeaders final_headers) {
  {
    std::lock_guard lock(mu);
    if (headers_done) return;
    status = code;
    headers = std::move(final_headers);
    headers_done = true;
  }
  cv.notify_all();
}

bool HttpResponse::Stream::push_body(const uint8_t* data, size_t size) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return cancel || queued < services::kHttpQueueLimit; });
  if (cancel) return false;
  chunks.emplace_back(data, data + size);
  queued += size;
  lock.unlock();
  cv.notify_all();
  return true;
}

bool HttpResponse::Stream::cancelled() {
  std::lock_guard lock(mu);
  return cancel;
}

void HttpResponse::Stream::finish(std::optional<std::string> failure) {
  {
    std::lock_guard lock(mu);
    if (failure) {
      error = headers_done ? "error reading a response body from url (" + url + "): " + http_one_line(*failure)
                           : "error sending request for url (" + url + "): " + http_one_line(*failure);
    }
    finished = true;
  }
  cv.notify_all();
}

Result<HttpClient> http_client_new() {
  if (auto r = services::http_transport_ready(); !r) return fail(r.error());
  return HttpClient{};
}

Result<HttpClient> http_client_with_timeout(std::chrono::milliseconds total) {
  if (auto r = services::http_transport_ready(); !r) return fail(r.error());
  return HttpClient{.total_timeout = total};
}

Result<HttpClient> http_client_with_limits(const HttpStreamLimits& limits) {
  if (auto r = services::http_transport_ready(); !r) return fail(r.error());
  return HttpClient{.connect_timeout = limits.connect, .headers_timeout = limits.headers,
                    .silence_timeout = limits.silence};
}

HttpRequest http_request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

HttpRequest http_post(std::string url) { return http_request("POST", std::move(url)); }

HttpRequest& http_header(HttpRequest& req, std::string name, std::string value) {
  req.headers.emplace_back(std::move(name), std::move(value));
  return req;
}

HttpRequest& http_json_content_type(HttpRequest& req) {
  return http_header(req, "Content-Type", "application/json");
}

HttpRequest& http_json_body(HttpRequest& req, const Json& body) {
  req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return req;
}

Result<HttpResponse> http_send(const HttpClient& client, HttpRequest request) {
  if (auto r = services::http_transport_ready(); !r) return fail(r.error());
  const std::string url = request.url;
  auto builder_error = [&](std::string_view why) {
    return fail("builder error for url (" + url + "): " + std::string(why));
  };
  if (url.empty()) return builder_error("empty URL");
  // The system's parsers read the address as a C string: a NUL would cut it short unseen.
  if (url.find('\0') != std::string::npos) return builder_error("the URL holds a NUL byte");
  if (auto r = services::http_transport_check_url(url); !r) return builder_error(http_one_line(r.error()));
  if (!is_token(request.method)) return builder_error("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return builder_error("invalid HTTP header name");
    if (!is_header_value(value)) return builder_error("invalid HTTP header value");
  }

  auto s = std::make_unique<HttpResponse::Stream>();
  s->url = url;
  auto transport = services::http_transport_start(*s, client, std::move(request));
  if (!transport) return fail("error sending request for url (" + url + "): " + http_one_line(transport.error()));
  {
    std::lock_guard lock(s->mu);
    s->transport = std::move(*transport);
  }
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->headers_done || s->finished; });
    if (!s->headers_done && s->error) return fail(*s->error);
  }
  return HttpResponse(std::move(s));
}

HttpResponse::HttpResponse(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

uint16_t HttpResponse::status() const {
  std::lock_guard lock(stream_->mu);
  return stream_->status;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::lock_guard lock(stream_->mu);
  return http_find_header(stream_->headers, name);
}

std::optional<uint64_t> HttpResponse::content_length() const {
  std::lock_guard lock(stream_->mu);
  if (http_find_header(stream_->headers, "Transfer-Encoding")) return std::nullopt;
  auto v = http_find_header(stream_->headers, "Content-Length");
  if (!v || v->empty() || v->size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

Result<std::optional<std::vector<uint8_t>>> HttpResponse::next_chunk() {
  Stream& s = *stream_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.chunks.empty() || s.finished; });
  if (!s.chunks.empty()) {
    std::vector<uint8_t> chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    s.queued -= chunk.size();
    lock.unlock();
    s.cv.notify_all();
    return std::optional<std::vector<uint8_t>>(std::move(chunk));
  }
  if (s.error) return fail(*s.error);
  return std::optional<std::vector<uint8_t>>();
}

namespace {

// A body read whole is bounded: an endless or huge answer must not fill the memory.
constexpr size_t kWholeBodyLimit = 8u << 20;

Result<std::string> read_rest(HttpResponse& res) {
  const std::string too_large =
      "error decoding response body: the body is larger than " + std::to_string(kWholeBodyLimit) + " bytes";
  if (auto length = res.content_length(); length && *length > kWholeBodyLimit) return fail(too_large);
  std::string all;
  for (;;) {
    auto chunk = res.next_chunk();
    if (!chunk) return fail(chunk.error());
    if (!*chunk) return all;
    if ((*chunk)->size() > kWholeBodyLimit - all.size()) return fail(too_large);
    all.append(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
  }
}

}  // namespace

Result<std::string> HttpResponse::text() {
  auto bytes = read_rest(*this);
  if (!bytes) return fail(bytes.error());
  std::optional<std::string> charset;
  if (auto ct = header("Content-Type")) charset = services::content_type_charset(*ct);
  return services::decode_body_text(*bytes, charset);
}

Result<Json> HttpResponse::json() {
  auto bytes = read_rest(*this);
  if (!bytes) return fail(bytes.error());
  auto value = parse_json(*bytes);
  if (!value) return fail("error decoding response body: " + http_one_line(value.error()));
  return value;
}

bool http_address_is_tls_or_local(std::string_view url) {
  using services::http_iequals;
  // Nothing a parser could read two ways: no controls, spaces or backslashes.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (http_iequals(scheme, "https")) return colon + 3 < url.size();
  if (!http_iequals(scheme, "http")) return false;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // "http://127.0.0.1:80@evil.example/" names the host evil.example.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    port = after.empty() ? after : after.substr(1);
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return host == "127.0.0.1" || host == "[::1]" || http_iequals(host, "localhost");
}

std::string_view http_reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace kiln
