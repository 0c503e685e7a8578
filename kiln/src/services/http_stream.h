// The shared half of an HTTP exchange: the state a response reads from and
// the calls a system's transport feeds it through. The transport itself
// (http_curl.cc, http_win.cc) runs each exchange on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kiln/http.h"

namespace kiln::services {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kHttpQueueLimit = 8 * 1024 * 1024;
constexpr int kHttpMaxRedirects = 10;

bool http_iequals(std::string_view a, std::string_view b);
std::string_view http_trim(std::string_view s);
// Error texts stay on one line.
std::string http_one_line(std::string_view s);
std::optional<std::string> http_find_header(const HttpHeaders& headers, std::string_view name);
// Why an exchange ended at one of HttpClient's limits.
std::string http_headers_timeout_text(std::chrono::milliseconds limit);
std::string http_silence_timeout_text(std::chrono::milliseconds limit);

struct HttpTransport;  // defined by each system's file
// Stops the transfer; once it returns, the transport no longer touches the
// stream (its thread may still be ending).
struct HttpTransportDeleter {
  void operator()(HttpTransport* transport) const;
};
using HttpTransportPtr = std::unique_ptr<HttpTransport, HttpTransportDeleter>;

// Whether the system's HTTP stack can be used at all.
Status http_transport_ready();
// Why url cannot be sent, as the reason of a builder error.
Status http_transport_check_url(const std::string& url);
// Starts the exchange; the transport feeds stream from its own thread.
Result<HttpTransportPtr> http_transport_start(HttpResponse::Stream& stream, const HttpClient& client,
                                              HttpRequest request);

}  // namespace kiln::services

namespace kiln {

struct HttpResponse::Stream {
  std::string url;

  std::mutex mu;
  std::condition_variable cv;
  bool headers_done = false;
  bool finished = false;
  bool cancel = false;
  std::optional<std::string> error;
  uint16_t status = 0;
  services::HttpHeaders headers;
  std::deque<std::vector<uint8_t>> chunks;
  size_t queued = 0;

  services::HttpTransportPtr transport;

  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Cancels the transfer; the transport lets go of the stream before it returns.
  ~Stream();

  // Transport side. The final response's status and headers; the first call wins.
  void publish_headers(uint16_t code, services::HttpHeaders final_headers);
  // Queues a body chunk, waiting while the queue is full; false once cancelled.
  bool push_body(const uint8_t* data, size_t size);
  bool cancelled();
  // The end of the transfer; a failure's detail becomes the error text.
  void finish(std::optional<std::string> failure);
};

}  // namespace kiln
