#include "test_http_server.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvik::testing {

namespace {

// The few socket calls that differ between Winsock and POSIX. Socket handles
// stay small numbers on both, so they are kept as int.
#ifdef _WIN32
using ssize_t = long long;
constexpr int SHUT_RDWR = SD_BOTH;
constexpr int MSG_NOSIGNAL = 0;
constexpr int SOCK_CLOEXEC = 0;
int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }
int open_socket(int family, int type, int protocol) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  SOCKET s = ::socket(family, type, protocol);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int accept_socket(int fd) {
  SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// Winsock has no EINTR; a failed call is final.
bool interrupted() { return false; }
// Only closing a listening socket ends a waiting accept.
void stop_listening(int fd) { close_socket(fd); }
void release_listener(int) {}
// Under Wine a shutdown does not end a recv waiting in another thread
// (the client's idle connection would hold it); closing the socket does.
constexpr bool kCloseToWake = true;
// Nor does closing end a send blocked by a client that stopped reading: a
// send waits for room in short steps instead, and gives up once the server
// stops. A slow client only makes it wait longer.
bool send_some(int fd, std::string_view data, ssize_t& sent, const std::function<bool()>& stopping) {
  const auto s = static_cast<SOCKET>(fd);
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  sent = ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
  while (sent < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK && !stopping()) {
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(s, &writable);
    timeval step{0, 50'000};
    ::select(0, nullptr, &writable, nullptr, &step);
    sent = ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
  }
  u_long off = 0;
  ::ioctlsocket(s, FIONBIO, &off);
  return sent >= 0;
}
void set_env(const char* name, const char* value) { ::_putenv_s(name, value); }
#else
int close_socket(int fd) { return ::close(fd); }
int open_socket(int family, int type, int protocol) { return ::socket(family, type, protocol); }
int accept_socket(int fd) { return ::accept(fd, nullptr, nullptr); }
bool interrupted() { return errno == EINTR; }
void stop_listening(int fd) { ::shutdown(fd, SHUT_RDWR); }
void release_listener(int fd) { ::close(fd); }
constexpr bool kCloseToWake = false;
// A shutdown ends a blocked send here.
bool send_some(int fd, std::string_view data, ssize_t& sent, const std::function<bool()>&) {
  sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return sent >= 0;
}
void set_env(const char* name, const char* value) { ::setenv(name, value, 1); }
#endif

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::string_view reason(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

}  // namespace

struct TestHttpServer::State {
  int listen_fd = -1;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // requests recorded, or stopping
  bool stopping = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;

  struct Connection {
    int fd = -1;  // -1 once its thread closed it
    bool done = false;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Connection>> connections;
  std::thread acceptor;

  // Sleeps unless the server stops first; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    if (d.count() <= 0) return !stopping;
    changed.wait_for(lock, d, [&] { return stopping; });
    return !stopping;
  }

  void accept_loop();
  void serve(Connection* conn);
  void serve_requests(int fd);
  void close_connection(Connection* conn) {
    std::lock_guard lock(mu);
    if (conn->fd >= 0) {
      ::shutdown(conn->fd, SHUT_RDWR);
      close_socket(conn->fd);
      conn->fd = -1;
    }
    conn->done = true;
  }
};

namespace {

bool send_all(int fd, std::string_view data, const std::function<bool()>& stopping) {
  while (!data.empty()) {
    ssize_t n = 0;
    if (!send_some(fd, data, n, stopping)) {
      if (interrupted()) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads more bytes into buf; false at end or on error.
bool read_more(int fd, std::string& buf) {
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && interrupted()) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }
}

// Reads until buf holds at least n bytes.
bool read_at_least(int fd, std::string& buf, size_t n) {
  while (buf.size() < n) {
    if (!read_more(fd, buf)) return false;
  }
  return true;
}

// Reads a line ending in CRLF from buf (refilling as needed), without the CRLF.
bool read_line(int fd, std::string& buf, std::string& line) {
  for (;;) {
    size_t pos = buf.find("\r\n");
    if (pos != std::string::npos) {
      line = buf.substr(0, pos);
      buf.erase(0, pos + 2);
      return true;
    }
    if (!read_more(fd, buf)) return false;
  }
}

}  // namespace

void TestHttpServer::State::accept_loop() {
  for (;;) {
    int fd = accept_socket(listen_fd);
    if (fd < 0) {
#ifndef _WIN32
      if (errno == EINTR || errno == ECONNABORTED) continue;
#endif
      return;  // the listening socket was shut down
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::vector<std::unique_ptr<Connection>> finished;
    std::lock_guard lock(mu);
    if (stopping) {
      close_socket(fd);
      return;
    }
    // Join finished connections as we go, so long tests do not pile up threads.
    auto ended = std::stable_partition(connections.begin(), connections.end(),
                                       [](const auto& c) { return !c->done; });
    std::move(ended, connections.end(), std::back_inserter(finished));
    connections.erase(ended, connections.end());
    for (auto& c : finished) c->thread.join();
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    conn->thread = std::thread([this, raw] { serve(raw); });
    connections.push_back(std::move(conn));
  }
}

void TestHttpServer::State::serve(Connection* conn) {
  try {
    serve_requests(conn->fd);
  } catch (const std::exception&) {
    // malformed request: drop the connection
  }
  close_connection(conn);
}

void TestHttpServer::State::serve_requests(int fd) {
  const std::function<bool()> stop = [this] {
    std::lock_guard lock(mu);
    return stopping;
  };
  std::string buf;
  for (;;) {
    RecordedRequest req;
    std::string line;
    if (!read_line(fd, buf, line)) break;
    if (line.empty()) continue;  // stray CRLF between requests
    {
      size_t sp1 = line.find(' ');
      size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
      if (sp1 == std::string::npos || sp2 == std::string::npos) break;
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t q = req.target.find('?');
      req.path = req.target.substr(0, q);
      req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    }
    bool headers_ok = true;
    for (;;) {
      if (!read_line(fd, buf, line)) {
        headers_ok = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
    }
    if (!headers_ok) break;

    if (auto expect = req.header("Expect"); expect && iequals(*expect, "100-continue")) {
      if (!send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", stop)) break;
    }
    bool body_ok = true;
    if (auto te = req.header("Transfer-Encoding"); te && iequals(*te, "chunked")) {
      for (;;) {
        if (!read_line(fd, buf, line)) { body_ok = false; break; }
        size_t size = std::stoul(line, nullptr, 16);
        if (size == 0) {
          // trailers up to the empty line
          while ((body_ok = read_line(fd, buf, line)) && !line.empty()) {}
          break;
        }
        if (!read_at_least(fd, buf, size + 2)) { body_ok = false; break; }
        req.body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
    } else if (auto cl = req.header("Content-Length")) {
      size_t size = std::stoul(*cl);
      if (!read_at_least(fd, buf, size)) {
        body_ok = false;
      } else {
        req.body = buf.substr(0, size);
        buf.erase(0, size);
      }
    }
    if (!body_ok) break;

    Handler handler;
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) handler = it->second;
    }
    changed.notify_all();

    TestResponse res;
    if (!handler) {
      res = text_response(404, "no route for " + req.method + " " + req.path);
    } else {
      try {
        res = handler(req);
      } catch (const std::exception& e) {
        res = text_response(500, std::string("handler threw: ") + e.what());
      }
    }

    std::vector<std::string> pieces = res.pieces;
    if (pieces.empty() && !res.body.empty()) pieces.push_back(res.body);
    size_t total = 0;
    for (const auto& p : pieces) total += p.size();

    const bool client_close = [&] {
      auto c = req.header("Connection");
      return c && iequals(*c, "close");
    }();
    const bool close_after = client_close || res.framing == Framing::CloseDelimited ||
                             res.close_after_bytes.has_value();

    if (!pause(res.header_delay)) break;
    std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + std::string(reason(res.status)) + "\r\n";
    for (const auto& [k, v] : res.headers) head += k + ": " + v + "\r\n";
    if (res.framing == Framing::ContentLength) {
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    } else if (res.framing == Framing::Chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (!send_all(fd, head, stop)) break;

    const bool no_body = req.method == "HEAD" || res.status == 204 || res.status == 304;
    bool sent_ok = true;
    if (!no_body) {
      size_t budget = res.close_after_bytes.value_or(SIZE_MAX);
      bool cut = false;
      const bool endless = res.endless && !pieces.empty();
      for (size_t i = 0; (i < pieces.size() || endless) && sent_ok && !cut; ++i) {
        if (i > 0 && !pause(res.piece_delay)) { sent_ok = false; break; }
        std::string_view piece = pieces[i % pieces.size()];
        if (piece.size() >= budget) {
          piece = piece.substr(0, budget);
          cut = true;
        }
        budget -= piece.size();
        if (res.framing == Framing::Chunked) {
          if (piece.empty() && !cut) continue;  // an empty chunk would end the body
          char size_line[32];
          std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
          sent_ok = send_all(fd,
                             cut ? std::string(size_line) + std::string(piece)
                                 : std::string(size_line) + std::string(piece) + "\r\n",
                             stop);
        } else {
          sent_ok = send_all(fd, piece, stop);
        }
      }
      if (sent_ok && !cut && res.framing == Framing::Chunked) sent_ok = send_all(fd, "0\r\n\r\n", stop);
    }
    if (!sent_ok || close_after) break;
  }
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

TestResponse text_response(uint16_t status, std::string body, std::string content_type) {
  TestResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

TestResponse json_response(uint16_t status, std::string json_text) {
  return text_response(status, std::move(json_text), "application/json");
}

TestResponse chunked_response(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  TestResponse r;
  r.framing = Framing::Chunked;
  r.pieces = std::move(pieces);
  r.piece_delay = delay;
  return r;
}

TestResponse slow_response(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  TestResponse r;
  r.pieces = std::move(pieces);
  r.piece_delay = delay;
  return r;
}

TestResponse truncated_response(std::string body, size_t sent_bytes) {
  TestResponse r;
  r.body = std::move(body);
  r.close_after_bytes = sent_bytes;
  return r;
}

namespace {

// A proxy from the environment must not swallow requests to the local server.
void bypass_proxy_for_loopback() {
  bool proxied = false;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    proxied = proxied || (v && *v);
  }
  if (!proxied) return;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    std::string list = v ? v : "";
    if (list.find("127.0.0.1") != std::string::npos) continue;
    list = list.empty() ? "127.0.0.1" : list + ",127.0.0.1";
    set_env(name, list.c_str());
  }
}

}  // namespace

TestHttpServer::TestHttpServer() : state_(std::make_shared<State>()) {
  bypass_proxy_for_loopback();
  int fd = open_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("test server: socket failed");
#ifndef _WIN32
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    close_socket(fd);
    throw std::runtime_error("test server: bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  State* s = state_.get();
  state_->acceptor = std::thread([s] { s->accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  stop_listening(state_->listen_fd);
  state_->acceptor.join();
  release_listener(state_->listen_fd);
  {
    // The acceptor has ended, so the list no longer grows.
    std::lock_guard lock(state_->mu);
    for (auto& c : state_->connections) {
      if (c->fd < 0) continue;
      ::shutdown(c->fd, SHUT_RDWR);
      if (kCloseToWake) {
        close_socket(c->fd);
        c->fd = -1;
      }
    }
  }
  for (auto& c : state_->connections) c->thread.join();
}

uint16_t TestHttpServer::port() const { return state_->port; }

std::string TestHttpServer::url(std::string_view path) const {
  std::string u = "http://127.0.0.1:" + std::to_string(state_->port);
  if (path.empty() || path.front() != '/') u += '/';
  u += path;
  return u;
}

void TestHttpServer::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void TestHttpServer::route(std::string method, std::string path, TestResponse fixed) {
  route(std::move(method), std::move(path), [fixed](const RecordedRequest&) { return fixed; });
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

size_t TestHttpServer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

bool TestHttpServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->requests.size() >= n; });
}

void TestHttpServer::clear_requests() {
  std::lock_guard lock(state_->mu);
  state_->requests.clear();
}

uint16_t unused_local_port() {
  int fd = open_socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  uint16_t port = 1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close_socket(fd);
  return port;
}

}  // namespace talvik::testing
