#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the updater tests: one thread, one connection at a time, answers from
// a table keyed by request path.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

struct HttpAnswer {
  int status = 200;
  std::string reason = "OK";  // empty: a status line with no reason phrase
  std::string body;
  std::string content_type = "application/octet-stream";
  bool stall = false;  // send nothing until the client hangs up (longer than any test time-out)
  // Announced length; none: the body's size. Lets a test announce more than it sends.
  std::optional<std::size_t> announced_length;

  static HttpAnswer with_body(std::string body, std::string content_type = "application/octet-stream") {
    HttpAnswer a;
    a.body = std::move(body);
    a.content_type = std::move(content_type);
    return a;
  }
  static HttpAnswer with_status(int status, std::string reason) {
    HttpAnswer a;
    a.status = status;
    a.reason = std::move(reason);
    return a;
  }
  static HttpAnswer stalled() {
    HttpAnswer a;
    a.stall = true;
    return a;
  }
  HttpAnswer announcing(std::size_t length) const {
    HttpAnswer a = *this;
    a.announced_length = length;
    return a;
  }
};

struct HttpRequestSeen {
  std::string method, path, accept;
};

class UpdateHttpServer {
 public:
  UpdateHttpServer();
  ~UpdateHttpServer();
  UpdateHttpServer(const UpdateHttpServer&) = delete;
  UpdateHttpServer& operator=(const UpdateHttpServer&) = delete;

  void set(const std::string& path, HttpAnswer answer);
  std::string url(const std::string& path) const;  // "http://127.0.0.1:<port><path>"
  std::uint16_t port() const { return port_; }
  std::vector<HttpRequestSeen> requests() const;
  std::size_t request_count(const std::string& path) const;

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, HttpAnswer> answers_;
  std::vector<HttpRequestSeen> requests_;
  std::thread thread_;
};

}  // namespace velmora::test
