/*
 * Serves HTTP posts on a loopback socket without a thread of its own. The constructor leaves a
 * non-blocking listener, so clients can connect and wait in its backlog; serve then empties that
 * queue one connection at a time, with read_request gathering the bytes. Only a request that was
 * read whole and answered adds a body to the result.
 */
#include "webhook_receiver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "monotonic_clock.hpp"

namespace {

struct Connection {
  int fd;
  ~Connection() { close(fd); }
};

// Waits for input until `deadline`; false when none came.
bool readable(int fd, long deadline) {
  for (;;) {
    const long left = deadline - now_ms();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    const int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
}

// The value of Content-Length in the request's header, 0 without one.
size_t content_length(const std::string& header) {
  // The leading line break ties the match to the start of a header line, so a longer name that
  // ends in content-length is passed over.
  static const char kName[] = "\r\ncontent-length:";
  for (size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2))
    if (strncasecmp(header.c_str() + at, kName, sizeof(kName) - 1) == 0)
      return strtoul(header.c_str() + at + sizeof(kName) - 1, nullptr, 10);
  return 0;
}

// The body of one request, or nothing when it did not come whole in time.
std::optional<std::string> read_request(int fd, long deadline) {
  std::string in;
  size_t body_at = std::string::npos, length = 0;
  while (body_at == std::string::npos || in.size() < body_at + length) {
    if (!readable(fd, deadline)) return std::nullopt;
    char buf[8192];
    const ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
    if (body_at == std::string::npos) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      // With the blank line found at 40, the body starts at 44 and the header passed on has 42
      // bytes; a length of 5 then ends the loop once 49 bytes are in.
      length = content_length(in.substr(0, end + 2));
    }
  }
  return in.substr(body_at, length);
}

}  // namespace

WebhookReceiver::WebhookReceiver() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (bind(listen_fd_, reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) < 0 ||
      listen(listen_fd_, 16) < 0 ||
      getsockname(listen_fd_, reinterpret_cast<struct sockaddr*>(&sa), &len) < 0) {
    close(listen_fd_);
    throw std::runtime_error("cannot listen for webhooks");
  }
  port_ = ntohs(sa.sin_port);
}

WebhookReceiver::~WebhookReceiver() { close(listen_fd_); }

std::vector<std::string> WebhookReceiver::serve(int timeout_ms) {
  std::vector<std::string> bodies;
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;  // none waiting
    Connection c{fd};
    // Each request gets its own deadline, so a stalled client costs about timeout_ms and the next
    // one is still served.
    std::optional<std::string> body = read_request(fd, now_ms() + timeout_ms);
    if (!body) continue;
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // MSG_NOSIGNAL turns a client that has hung up into an error here instead of a SIGPIPE, which
    // by default would kill the test.
    if (send(fd, kAnswer, sizeof(kAnswer) - 1, MSG_NOSIGNAL) < 0) continue;
    bodies.push_back(*body);
  }
  return bodies;
}
