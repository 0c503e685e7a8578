// HTTP over libcurl. Each exchange runs on a thread of its own with curl's
// multi interface; the body reaches the caller through a bounded queue, so a
// slow reader holds the transfer back instead of buffering it whole.
#include "kiln/http.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "services/http_charset.h"

namespace kiln {

namespace {

constexpr size_t kQueueLimit = 8 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Error texts stay on one line.
std::string one_line(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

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

Status curl_ready() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("failed to initialise the HTTP client: ") + curl_easy_strerror(rc));
  return ok();
}

std::optional<std::string> find_header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

struct HttpResponse::Stream {
  std::string url;
  std::string body;  // the request body; curl reads it in place
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string refusal;  // why a redirect was not followed (worker thread)
  std::thread worker;

  std::mutex mu;
  std::condition_variable cv;
  bool headers_done = false;
  bool finished = false;
  bool cancel = false;
  std::optional<std::string> error;
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> pending_headers;  // of the response being read
  std::deque<std::vector<uint8_t>> chunks;
  size_t queued = 0;

  ~Stream() {
    {
      std::lock_guard lock(mu);
      cancel = true;
    }
    cv.notify_all();
    if (multi) curl_multi_wakeup(multi);
    if (worker.joinable()) worker.join();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (header_list) curl_slist_free_all(header_list);
  }

  // The absolute address a Location header leads to from where the transfer is now.
  std::optional<std::string> redirect_target(const std::string& location) const {
    char* current = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) return std::nullopt;
    if (location.find('\0') != std::string::npos) return std::nullopt;
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    char* text = nullptr;
    if (curl_url_set(u, CURLUPART_URL, current, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      out = std::string(text);
    }
    if (text) curl_free(text);
    curl_url_cleanup(u);
    return out;
  }

  std::string curl_error(CURLcode code) const {
    if (!refusal.empty()) return refusal;
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return one_line(detail);
  }

  // Marks the headers of the final response as complete (worker thread).
  void publish_headers(long code) {
    {
      std::lock_guard lock(mu);
      if (headers_done) return;
      status = static_cast<uint16_t>(code);
      headers = pending_headers;
      headers_done = true;
    }
    cv.notify_all();
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      s->pending_headers.clear();
      return n;
    }
    if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 100 && code < 200) return n;  // interim answer; the real one follows
      const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
      if (auto location = find_header(s->pending_headers, "Location"); redirect && location) {
        // curl follows it, but only where the first address could have gone:
        // no plain http off this machine, so no body re-sent in the clear either.
        auto target = s->redirect_target(*location);
        if (!target || !http_address_is_tls_or_local(*target)) {
          s->refusal = "refusing a redirect to " + one_line(target.value_or(*location)) +
                       ": plain http goes only to this machine";
          return 0;  // aborts the transfer
        }
        return n;
      }
      s->publish_headers(code);
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      s->pending_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Stream*>(user);
    const size_t n = size * count;
    if (!s->headers_done) {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      s->publish_headers(code);
    }
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->cancel || s->queued < kQueueLimit; });
    if (s->cancel) return 0;  // aborts the transfer
    s->chunks.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + n);
    s->queued += n;
    lock.unlock();
    s->cv.notify_all();
    return n;
  }

  void run() {
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      {
        std::lock_guard lock(mu);
        if (cancel) {
          result = CURLE_ABORTED_BY_CALLBACK;
          break;
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    {
      std::lock_guard lock(mu);
      if (result != CURLE_OK) {
        error = headers_done ? "error reading a response body from url (" + url + "): " + curl_error(result)
                             : "error sending request for url (" + url + "): " + curl_error(result);
      } else if (!headers_done) {
        status = static_cast<uint16_t>(code);
        headers = pending_headers;
        headers_done = true;
      }
      finished = true;
    }
    cv.notify_all();
  }
};

Result<HttpClient> http_client_new() {
  if (auto r = curl_ready(); !r) return fail(r.error());
  return HttpClient{};
}

Result<HttpClient> http_client_with_timeout(std::chrono::milliseconds total) {
  if (auto r = curl_ready(); !r) return fail(r.error());
  return HttpClient{total};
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
  if (auto r = curl_ready(); !r) return fail(r.error());
  const std::string& url = request.url;
  auto builder_error = [&](std::string_view why) {
    return fail("builder error for url (" + url + "): " + std::string(why));
  };
  // curl reads the address as a C string: a NUL would cut it short unseen.
  if (url.find('\0') != std::string::npos) return builder_error("the URL holds a NUL byte");
  {
    CURLU* parsed = curl_url();
    CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    curl_url_cleanup(parsed);
    if (url.empty()) return builder_error("empty URL");
    if (uc != CURLUE_OK) return builder_error(curl_url_strerror(uc));
  }
  if (!is_token(request.method)) return builder_error("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return builder_error("invalid HTTP header name");
    if (!is_header_value(value)) return builder_error("invalid HTTP header value");
  }

  auto s = std::make_unique<HttpResponse::Stream>();
  s->url = url;
  s->body = std::move(request.body);
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return fail("error sending request for url (" + url + "): out of memory");

  CURL* e = s->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Stream::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Stream::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s.get());
  if (client.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.total_timeout->count())));
  }

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && s->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!s->body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, s->body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || iequals(name, "Content-Type");
    has_expect = has_expect || iequals(name, "Expect");
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    s->header_list = curl_slist_append(s->header_list, line.c_str());
  }
  // curl would otherwise label bodies as form data and wait for 100-continue.
  if (!has_content_type) s->header_list = curl_slist_append(s->header_list, "Content-Type:");
  if (!has_expect) s->header_list = curl_slist_append(s->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list);

  if (curl_multi_add_handle(s->multi, e) != CURLM_OK) {
    return fail("error sending request for url (" + url + "): could not start the transfer");
  }
  HttpResponse::Stream* raw = s.get();
  s->worker = std::thread([raw] { raw->run(); });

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
  return find_header(stream_->headers, name);
}

std::optional<uint64_t> HttpResponse::content_length() const {
  std::lock_guard lock(stream_->mu);
  if (find_header(stream_->headers, "Transfer-Encoding")) return std::nullopt;
  auto v = find_header(stream_->headers, "Content-Length");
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
  if (!value) return fail("error decoding response body: " + one_line(value.error()));
  return value;
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool http_address_is_tls_or_local(std::string_view url) {
  // Nothing a parser could read two ways: no controls, spaces or backslashes.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, colon);
  if (ascii_iequals(scheme, "https")) return colon + 3 < url.size();
  if (!ascii_iequals(scheme, "http")) return false;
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
  return host == "127.0.0.1" || host == "[::1]" || ascii_iequals(host, "localhost");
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
