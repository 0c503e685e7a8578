// The HTTP transfer over libcurl: TLS with the system certificates, proxies
// from the environment. Each exchange runs curl's multi interface on a
// thread of its own. The limits on the answer's headers and on the body's
// silence are kept by that thread between curl's steps.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "services/http_stream.h"

namespace kiln::services {

using Clock = std::chrono::steady_clock;

struct HttpTransport {
  HttpResponse::Stream* stream = nullptr;
  HttpClient client;
  std::string body;  // the request body; curl reads it in place
  std::string method;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpHeaders pending_headers;  // of the response being read
  std::string refusal;          // why a redirect was not followed
  bool headers_published = false;
  Clock::time_point started;
  Clock::time_point last_byte;  // of the body, or the headers' arrival
  std::thread worker;

  ~HttpTransport() {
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
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  }

  long response_code() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  void publish(long code) {
    headers_published = true;
    last_byte = Clock::now();
    stream->publish_headers(static_cast<uint16_t>(code), pending_headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<HttpTransport*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      t->pending_headers.clear();
      return n;
    }
    if (http_trim(line).empty()) {
      long code = t->response_code();
      if (code >= 100 && code < 200) return n;  // interim answer; the real one follows
      // curl follows a Location on any 3xx, not only on the usual five.
      const bool redirect = code >= 300 && code <= 399;
      if (auto location = http_find_header(t->pending_headers, "Location"); redirect && location) {
        // curl follows it, but only where the first address could have gone:
        // no plain http off this machine, so no body re-sent in the clear either.
        auto target = t->redirect_target(*location);
        if (!target || !http_address_is_tls_or_local(*target)) {
          t->refusal = "refusing a redirect to " + http_one_line(target.value_or(*location)) +
                       ": plain http goes only to this machine";
          return 0;  // aborts the transfer
        }
        return n;
      }
      t->publish(code);
      return n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      t->pending_headers.emplace_back(std::string(http_trim(line.substr(0, colon))),
                                      std::string(http_trim(line.substr(colon + 1))));
    }
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<HttpTransport*>(user);
    const size_t n = size * count;
    if (!t->headers_published) t->publish(t->response_code());
    if (!t->stream->push_body(reinterpret_cast<const uint8_t*>(data), n)) return 0;  // aborts the transfer
    // Counted once the reader took it: a full queue is a slow reader, not a silent server.
    t->last_byte = Clock::now();
    return n;
  }

  // The limit that has run out, or none; the time until the next one could
  // run out goes into wait.
  std::optional<std::string> limit_passed(std::chrono::milliseconds& wait) const {
    const auto now = Clock::now();
    auto check = [&](const std::optional<std::chrono::milliseconds>& limit, Clock::time_point from,
                     std::string (*text)(std::chrono::milliseconds)) -> std::optional<std::string> {
      if (!limit) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(from + *limit - now);
      if (left.count() <= 0) return text(*limit);
      wait = std::min(wait, left);
      return std::nullopt;
    };
    if (!headers_published) return check(client.headers_timeout, started, &http_headers_timeout_text);
    return check(client.silence_timeout, last_byte, &http_silence_timeout_text);
  }

  void run() {
    CURLcode result = CURLE_OK;
    std::optional<std::string> limit_failure;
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
      if (stream->cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      std::chrono::milliseconds wait{1000};
      if ((limit_failure = limit_passed(wait))) break;
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(1, wait.count())), nullptr);
    }
    if (limit_failure) {
      stream->finish(limit_failure);
      return;
    }
    if (result != CURLE_OK) {
      stream->finish(curl_error(result));
      return;
    }
    if (!headers_published) publish(response_code());
    stream->finish(std::nullopt);
  }
};

void HttpTransportDeleter::operator()(HttpTransport* transport) const { delete transport; }

Status http_transport_ready() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(std::string("failed to initialise the HTTP client: ") + curl_easy_strerror(rc));
  return ok();
}

Status http_transport_check_url(const std::string& url) {
  CURLU* parsed = curl_url();
  CURLUcode uc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (uc != CURLUE_OK) return fail(curl_url_strerror(uc));
  return ok();
}

Result<HttpTransportPtr> http_transport_start(HttpResponse::Stream& stream, const HttpClient& client,
                                              HttpRequest request) {
  HttpTransportPtr t(new HttpTransport);
  t->stream = &stream;
  t->client = client;
  t->body = std::move(request.body);
  t->method = std::move(request.method);
  t->easy = curl_easy_init();
  t->multi = curl_multi_init();
  if (!t->easy || !t->multi) return fail("out of memory");

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kHttpMaxRedirects));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpTransport::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpTransport::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (client.total_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, client.total_timeout->count())));
  }
  if (client.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, client.connect_timeout->count())));
  }

  const std::string& method = t->method;
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && t->body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (!t->body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  bool has_content_type = false, has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || http_iequals(name, "Content-Type");
    has_expect = has_expect || http_iequals(name, "Expect");
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl would otherwise label bodies as form data and wait for 100-continue.
  if (!has_content_type) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return fail("could not start the transfer");
  HttpTransport* raw = t.get();
  t->started = t->last_byte = Clock::now();
  t->worker = std::thread([raw] { raw->run(); });
  return t;
}

}  // namespace kiln::services
