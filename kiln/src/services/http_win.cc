// The HTTP transfer over WinHTTP: the system's proxy settings (automatic
// proxy), its TLS and certificate store. Each exchange runs on a thread of its
// own, with WinHTTP in asynchronous mode: the thread starts each call and
// waits for its completion (from WinHTTP's status callback), the deadline or a
// drop. Only that thread ever closes the exchange's handles, and it waits for
// the request's last callback (HANDLE_CLOSING) before its buffers go, so no
// handle is closed under a synchronous call. A dropped response does not wait
// for the thread.
//
// Redirects are followed here, not by WinHTTP, so that every hop's address is
// checked before anything is sent to it. WinHTTP's time-outs bound single
// calls, so the whole-exchange time-out is the remaining time given to each;
// so is the limit on the answer's headers, and the limit on the body's
// silence is the time given to each read.
// A failed TLS handshake names its causes, from the callback's flags.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>
#include <winhttp.h>

#include "services/http_stream.h"
#include "text_win.h"

namespace kiln::services {

namespace {

using Clock = std::chrono::steady_clock;

HINTERNET g_session = nullptr;

// Header names and values travel as bytes: WinHTTP sends each UTF-16 unit's
// low byte, so widening byte by byte keeps them unchanged on the wire.
std::wstring bytes_to_wide(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string wide_to_bytes(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (wchar_t c : wide) out.push_back(static_cast<char>(c & 0xFF));
  return out;
}

// Wine passes some socket errors on as they are (WSAETIMEDOUT, WSAECONNRESET).
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketReset = 10054;

// The causes of a failed TLS handshake: the status callback's flag and the
// error a call answers with for each.
struct TlsCause {
  DWORD flag;
  DWORD error;
  const char* text;
};
constexpr TlsCause kTlsCauses[] = {
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA,
     "the server's certificate is not from a trusted root authority"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID,
     "the server's certificate is for another host name"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID,
     "the server's certificate has expired or is not valid yet"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED,
     "the server's certificate has been revoked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED,
     "the revocation of the server's certificate could not be checked"},
    {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT,
     "the server's certificate is invalid"},
    {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE,
     "the server's certificate is not meant for servers"},
    {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR,
     "the secure channel could not be set up"},
};

std::string winhttp_error(DWORD code) {
  for (const auto& cause : kTlsCauses) {
    if (cause.error == code) return std::string("TLS: ") + cause.text;
  }
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut: return "operation timed out";
    case kSocketReset: return "the connection was reset or closed";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "could not connect to the server (connection refused)";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "could not resolve the host name";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "the server's answer is not valid HTTP";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "a redirect failed (too many, or to another scheme)";
    case ERROR_WINHTTP_SECURE_FAILURE: return "the TLS handshake or the server's certificate failed";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "the transfer was cancelled";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "unsupported URL scheme";
    case ERROR_WINHTTP_INVALID_URL: return "invalid URL";
    default: return "WinHTTP error " + std::to_string(code);
  }
}

// The causes the status callback reported for a failed TLS handshake.
std::string tls_failure(DWORD flags) {
  std::string out;
  for (const auto& cause : kTlsCauses) {
    if ((flags & cause.flag) == 0) continue;
    out += out.empty() ? "TLS: " : "; ";
    out += cause.text;
  }
  return out.empty() ? winhttp_error(ERROR_WINHTTP_SECURE_FAILURE) : out;
}

bool is_redirect(DWORD code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The absolute address location names, read from base.
std::string resolve_location(const std::string& base, const std::string& location) {
  size_t scheme_end = location.find("://");
  if (scheme_end != std::string::npos && location.find_first_of("/?#") > scheme_end) return location;
  size_t colon = base.find("://");
  if (colon == std::string::npos) return location;
  if (location.starts_with("//")) return base.substr(0, colon + 1) + location;
  size_t path_start = base.find_first_of("/?#", colon + 3);
  std::string origin = base.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find('#'));
  if (location.starts_with('/')) return origin + location;
  if (location.starts_with('#')) return origin + path + location;
  path = path.substr(0, path.find('?'));
  if (location.starts_with('?')) return origin + path + location;
  if (path.empty() || path.front() != '/') path = "/";
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

}  // namespace

// How long the thread waits for a closed request's last callback; a WinHTTP
// that never sends it keeps the exchange for good rather than free it early.
constexpr DWORD kCloseWaitMs = 120'000;

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length);

// One exchange, shared by the response that reads it and the thread that
// runs it; whichever lets go last frees it. The thread alone touches the
// handles.
struct Exchange : std::enable_shared_from_this<Exchange> {
  HttpRequest request;
  bool unlimited = true;  // no time-out at all
  std::optional<Clock::time_point> deadline;  // of the call about to start
  std::string timeout_text = "operation timed out";  // why the deadline ended an exchange
  std::optional<std::chrono::milliseconds> connect_limit;
  std::optional<std::chrono::milliseconds> silence_limit;
  std::optional<uint64_t> expected_length;  // the final answer's Content-Length
  bool chunked = false;                     // the final answer's body comes in chunks

  HINTERNET connection = nullptr;
  HINTERNET handle = nullptr;  // the current hop's request
  std::wstring header_block;   // WinHTTP may read these until the send completes
  std::vector<uint8_t> buf = std::vector<uint8_t>(64 * 1024);

  // A call's completion, from WinHTTP's threads (or from inside the call).
  HANDLE call_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE request_closed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // set by a drop
  std::atomic<bool> dropped = false;
  std::mutex call_mu;  // guards the three below
  DWORD call_error = 0;
  DWORD call_bytes = 0;
  DWORD tls_flags = 0;

  // Held while the thread feeds the stream; null once the response is gone.
  std::mutex stream_mu;
  HttpResponse::Stream* stream = nullptr;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    for (HANDLE e : {call_done, request_closed, wake}) {
      if (e != nullptr) CloseHandle(e);
    }
  }

  // The response lets go. Its stream was cancelled first, so a push waiting
  // for room returns and the stream is let go of at once; a call the thread
  // waits for is given up by the thread itself.
  void drop() {
    dropped = true;
    SetEvent(wake);
    std::lock_guard lock(stream_mu);
    stream = nullptr;
  }

  // From the status callback.
  void completed(DWORD error, DWORD bytes) {
    {
      std::lock_guard lock(call_mu);
      call_error = error;
      call_bytes = bytes;
    }
    SetEvent(call_done);
  }
  void secure_failure(DWORD flags) {
    std::lock_guard lock(call_mu);
    tls_flags |= flags;
  }

  // Closes the request and waits for its last callback, after which WinHTTP
  // no longer touches the buffers.
  void close_request() {
    HINTERNET h = std::exchange(handle, nullptr);
    if (h == nullptr) return;
    WinHttpCloseHandle(h);
    if (WaitForSingleObject(request_closed, kCloseWaitMs) != WAIT_OBJECT_0) {
      new std::shared_ptr<Exchange>(shared_from_this());  // kept for the late callbacks
    }
  }

  // The thread's end: it closes whatever is still open.
  void close_handles() {
    close_request();
    if (connection) WinHttpCloseHandle(std::exchange(connection, nullptr));
  }

  enum class Outcome { Done, Failed, Dropped, TimedOut };

  // Starts one call and waits for its completion, the deadline or a drop. On
  // Failed, the error is in call_error; on Dropped and TimedOut the call may
  // still run, and only closing the request ends it.
  template <class Start>
  Outcome call(Start&& start) {
    if (dropped) return Outcome::Dropped;
    {
      std::lock_guard lock(call_mu);
      call_error = 0;
      call_bytes = 0;
    }
    ResetEvent(call_done);
    if (!start(handle)) {
      // Refused at once: no callback follows.
      std::lock_guard lock(call_mu);
      call_error = GetLastError();
      return Outcome::Failed;
    }
    DWORD wait_ms = INFINITE;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<DWORD>(std::clamp<long long>(left, 0, 0x7FFFFFFE));
    }
    HANDLE waits[2] = {call_done, wake};
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, wait_ms);
    if (w == WAIT_OBJECT_0) {
      std::lock_guard lock(call_mu);
      return call_error == 0 ? Outcome::Done : Outcome::Failed;
    }
    if (w == WAIT_OBJECT_0 + 1) return Outcome::Dropped;
    return Outcome::TimedOut;
  }

  // A call that did not complete: says why, unless the response is gone.
  // True when the call completed.
  bool settle(Outcome outcome) {
    switch (outcome) {
      case Outcome::Done: return true;
      case Outcome::Failed: {
        DWORD error = 0;
        {
          std::lock_guard lock(call_mu);
          error = call_error;
        }
        fail_with(error);
        return false;
      }
      case Outcome::Dropped: return false;
      case Outcome::TimedOut: finish(timeout_text); return false;
    }
    return false;
  }

  DWORD completed_bytes() {
    std::lock_guard lock(call_mu);
    return call_bytes;
  }

  // The stream's calls, nothing once the response is gone.
  void publish_headers(uint16_t code, HttpHeaders headers) {
    std::lock_guard lock(stream_mu);
    if (stream) stream->publish_headers(code, std::move(headers));
  }
  bool push_body(const uint8_t* data, size_t size) {
    std::lock_guard lock(stream_mu);
    return stream && stream->push_body(data, size);
  }
  void finish(std::optional<std::string> failure) {
    std::lock_guard lock(stream_mu);
    if (stream) stream->finish(std::move(failure));
  }

  // Opens the request of one hop to request.url, replacing the previous hop's.
  Status open_hop() {
    std::wstring url = platform::win::to_utf16(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
      return fail(winhttp_error(GetLastError()));
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return fail("unsupported URL scheme");
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    if (dropped) return fail("the transfer was cancelled");
    close_handles();

    HINTERNET c = WinHttpConnect(g_session, host.c_str(), parts.nPort, 0);
    if (!c) return fail(winhttp_error(GetLastError()));
    connection = c;
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    std::wstring verb = bytes_to_wide(request.method);
    HINTERNET h = WinHttpOpenRequest(c, verb.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, flags | WINHTTP_FLAG_ESCAPE_DISABLE);
    if (!h) return fail(winhttp_error(GetLastError()));
    // The callback's context is this exchange; it stays alive until the
    // request's HANDLE_CLOSING (close_request).
    DWORD_PTR self = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &self, sizeof self) ||
        WinHttpSetStatusCallback(h, on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      DWORD error = GetLastError();
      WinHttpCloseHandle(h);  // no callback was set up: nothing to wait for
      return fail(winhttp_error(error));
    }
    handle = h;
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD disable = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);
    // Like the other systems' client: no limit on a slow server unless asked.
    if (unlimited) WinHttpSetTimeouts(h, 0, 60'000, 0, 0);
    return ok();
  }

  std::optional<std::string> query_header(HINTERNET h, const wchar_t* name) {
    DWORD bytes = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, name, nullptr, &bytes, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_CUSTOM, name, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    return wide_to_bytes(value);
  }

  // The remaining time for one call; false when none is left.
  bool bound_next_call(HINTERNET h) {
    if (!deadline) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
    int connect_ms = connect_limit ? static_cast<int>(std::min<long long>(ms, connect_limit->count())) : ms;
    // Waiting for the answer's headers has a time-out of its own.
    DWORD response_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    return WinHttpSetTimeouts(h, connect_ms, connect_ms, ms, ms) != FALSE;
  }

  // The failure's text: a cancelled transfer stays silent, a closed handle
  // after the deadline is a time-out.
  void fail_with(DWORD code) {
    DWORD tls = 0;
    {
      std::lock_guard lock(call_mu);
      tls = tls_flags;
    }
    std::lock_guard lock(stream_mu);
    if (!stream) return;
    if (stream->cancelled()) return stream->finish(std::string("the transfer was cancelled"));
    // WinHTTP's own time-out for the same call may come a moment before ours.
    if (deadline && (code == ERROR_WINHTTP_TIMEOUT || code == kSocketTimedOut)) return stream->finish(timeout_text);
    stream->finish(code == ERROR_WINHTTP_SECURE_FAILURE && tls != 0 ? tls_failure(tls) : winhttp_error(code));
  }

  bool read_headers(HINTERNET h) {
    DWORD code = 0, size = sizeof code;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                             &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      fail_with(GetLastError());
      return false;
    }
    DWORD bytes = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                        WINHTTP_NO_HEADER_INDEX);
    std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
    if (bytes > 0 && WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                         &bytes, WINHTTP_NO_HEADER_INDEX)) {
      raw.resize(bytes / sizeof(wchar_t));
    } else {
      raw.clear();
    }
    HttpHeaders headers;
    std::string text = wide_to_bytes(raw);
    std::string_view rest(text);
    bool status_line = true;
    while (!rest.empty()) {
      size_t end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
      if (status_line) {
        status_line = false;
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      headers.emplace_back(std::string(http_trim(line.substr(0, colon))), std::string(http_trim(line.substr(colon + 1))));
    }
    expected_length.reset();
    chunked = http_find_header(headers, "Transfer-Encoding").has_value();
    if (!chunked) {
      if (auto length = http_find_header(headers, "Content-Length"); length && !length->empty() && length->size() < 20 &&
                                                                       length->find_first_not_of("0123456789") ==
                                                                           std::string::npos) {
        expected_length = std::stoull(*length);
      }
    }
    publish_headers(static_cast<uint16_t>(code), std::move(headers));
    return true;
  }

  // Sends the current hop and waits for its answer's headers.
  bool exchange(HINTERNET h) {
    header_block.clear();
    for (const auto& [name, value] : request.headers) {
      header_block += bytes_to_wide(name) + L": " + bytes_to_wide(value) + L"\r\n";
    }
    const DWORD body_size = static_cast<DWORD>(request.body.size());
    void* body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : request.body.data();
    if (!bound_next_call(h)) {
      finish(timeout_text);
      return false;
    }
    if (!settle(call([&](HINTERNET r) {
          return WinHttpSendRequest(r, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
                                    static_cast<DWORD>(header_block.size()), body, body_size, body_size, 0);
        }))) {
      return false;
    }
    if (!bound_next_call(h)) {
      finish(timeout_text);
      return false;
    }
    return settle(call([](HINTERNET r) { return WinHttpReceiveResponse(r, nullptr); }));
  }

  void run() {
    for (int hop = 0;; ++hop) {
      HINTERNET h = handle;
      if (!h || dropped) return finish(std::string("the transfer was cancelled"));
      if (!exchange(h)) return;
      DWORD code = 0, size = sizeof code;
      if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
        return fail_with(GetLastError());
      }
      auto location = is_redirect(code) ? query_header(h, L"Location") : std::nullopt;
      if (!location) break;
      if (hop == kHttpMaxRedirects) {
        return finish("too many redirects (" + std::to_string(kHttpMaxRedirects) + ")");
      }
      // Only where the first address could have gone: no plain http off this
      // machine, so no body re-sent in the clear either.
      std::string target = resolve_location(request.url, *location);
      if (location->find('\0') != std::string::npos || !http_address_is_tls_or_local(target)) {
        return finish("refusing a redirect to " + http_one_line(target) +
                      ": plain http goes only to this machine");
      }
      if (code == 303 ? request.method != "HEAD" : (code <= 302 && request.method == "POST")) {
        request.method = "GET";
        request.body.clear();
      }
      request.url = std::move(target);
      if (auto r = open_hop(); !r) return finish(r.error());
    }
    HINTERNET h = handle;
    if (!read_headers(h)) return;
    if (request.method == "HEAD") return finish(std::nullopt);

    // Only what has arrived is read: a read asking for more waits for it
    // (under Wine until the buffer is full), and the body must stream. Wine
    // also waits for the next chunk's size line once a read has taken the
    // last byte of a chunk, so a chunk's last byte is left for a read of its
    // own: the rest goes out at once.
    uint64_t received = 0;
    if (silence_limit) timeout_text = http_silence_timeout_text(*silence_limit);
    for (;;) {
      // Each wait for the body may last as long as the silence allowed.
      if (silence_limit) deadline = Clock::now() + *silence_limit;
      if (!bound_next_call(h)) return finish(timeout_text);
      // Asynchronous calls report their counts through the callback only.
      if (!settle(call([](HINTERNET r) { return WinHttpQueryDataAvailable(r, nullptr); }))) return;
      const DWORD available = completed_bytes();
      if (available == 0) break;
      DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buf.size()));
      if (chunked && want == available && want > 1) --want;
      if (!settle(call([&](HINTERNET r) { return WinHttpReadData(r, buf.data(), want, nullptr); }))) return;
      const DWORD got = completed_bytes();
      if (got == 0) break;
      received += got;
      if (!push_body(buf.data(), got)) return;  // dropped by the reader
    }
    // A connection closed early ends the read quietly: the length tells.
    if (expected_length && received < *expected_length) {
      return finish("the connection closed after " + std::to_string(received) + " of " +
                    std::to_string(*expected_length) + " bytes");
    }
    finish(std::nullopt);
  }
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* x = reinterpret_cast<Exchange*>(context);
  if (x == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      x->completed(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      x->completed(0, info != nullptr ? *static_cast<const DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      x->completed(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
      x->completed(result != nullptr && result->dwError != 0 ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr) x->secure_failure(*static_cast<const DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      SetEvent(x->request_closed);
      break;
    default:
      break;
  }
}

// The response's hold on its exchange; the thread holds it too.
struct HttpTransport {
  std::shared_ptr<Exchange> exchange;
  ~HttpTransport() { exchange->drop(); }
};

void HttpTransportDeleter::operator()(HttpTransport* transport) const { delete transport; }

Status http_transport_ready() {
  static std::once_flag once;
  static DWORD error = 0;
  std::call_once(once, [] {
    g_session = WinHttpOpen(L"kiln", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    // Systems before 8.1 know only the configured proxy.
    if (!g_session) {
      g_session = WinHttpOpen(L"kiln", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!g_session) error = GetLastError();
  });
  if (!g_session) return fail("failed to initialise the HTTP client: " + winhttp_error(error));
  return ok();
}

Status http_transport_check_url(const std::string& url) {
  std::wstring wide = platform::win::to_utf16(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    return fail(winhttp_error(GetLastError()));
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return fail("unsupported URL scheme");
  }
  if (parts.dwHostNameLength == 0) return fail("no host in the URL");
  return ok();
}

Result<HttpTransportPtr> http_transport_start(HttpResponse::Stream& stream, const HttpClient& client,
                                              HttpRequest request) {
  auto exchange = std::make_shared<Exchange>();
  exchange->stream = &stream;
  exchange->unlimited = !client.total_timeout && !client.headers_timeout && !client.silence_timeout;
  if (client.total_timeout) exchange->deadline = Clock::now() + *client.total_timeout;
  if (client.headers_timeout) {
    exchange->deadline = Clock::now() + *client.headers_timeout;
    exchange->timeout_text = http_headers_timeout_text(*client.headers_timeout);
  }
  exchange->connect_limit = client.connect_timeout;
  exchange->silence_limit = client.silence_timeout;
  exchange->request = std::move(request);
  if (auto r = exchange->open_hop(); !r) {
    exchange->close_handles();
    return fail(r.error());
  }
  HttpTransportPtr t(new HttpTransport{exchange});
  std::thread([exchange] {
    exchange->run();
    exchange->close_handles();
  }).detach();
  return t;
}

}  // namespace kiln::services
