/*
 * Answers HTTP requests for the tests from a background thread that polls a loopback listener and
 * a wake pipe together. Each accepted connection is read up to the end of its headers, recorded,
 * answered from the table and closed before the next is accepted. The test thread fills the table
 * and reads the record while the server thread runs, so both sit behind one mutex. Destruction
 * ends the thread through the pipe.
 */
#include "update_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace velmora::test {

namespace {

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a client that hung up into an error return; without it SIGPIPE would end
    // the test program.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

UpdateHttpServer::UpdateHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below, so parallel test
  // runs don't collide.
  addr.sin_port = 0;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot start the test HTTP server");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listener and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte is never read, so the pipe stays readable and wakes both a stalled handle() and then
// serve(). The join comes before the closes, since the thread still polls these descriptors until
// it returns.
UpdateHttpServer::~UpdateHttpServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void UpdateHttpServer::set(const std::string& path, HttpAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::string UpdateHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequestSeen> UpdateHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t UpdateHttpServer::request_count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path ? 1u : 0u;
  return n;
}

void UpdateHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void UpdateHttpServer::handle(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  HttpRequestSeen seen;
  const auto line_end = request.find("\r\n");
  const std::string first = request.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  seen.method = first.substr(0, sp1);
  // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so this takes 12 characters from
  // index 4.
  seen.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t pos = line_end + 2;
  while (pos < request.size()) {
    const auto end = request.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    const std::string header = request.substr(pos, end - pos);
    const auto colon = header.find(':');
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "accept")
      seen.accept = header.substr(header.find_first_not_of(' ', colon + 1));
    pos = end + 2;
  }
  HttpAnswer answer = HttpAnswer::with_status(404, "Not Found");
  {
    // Recording happens before anything is sent, so a client that has its answer finds its request
    // in requests(). Copying the answer frees the lock during sending and stalling.
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    if (auto it = answers_.find(seen.path); it != answers_.end()) answer = it->second;
  }
  if (answer.stall) {
    // Answer nothing until the client gives up (or the server stops), so the next request is served.
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) > 0) {
      if (fds[1].revents != 0) return;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  std::string head = "HTTP/1.1 " + std::to_string(answer.status);
  if (!answer.reason.empty()) head += " " + answer.reason;
  head += "\r\nContent-Type: " + answer.content_type;
  head += "\r\nContent-Length: " + std::to_string(answer.announced_length.value_or(answer.body.size()));
  head += "\r\nConnection: close\r\n\r\n";
  send_all(fd, head);
  send_all(fd, answer.body);
}

}  // namespace velmora::test
