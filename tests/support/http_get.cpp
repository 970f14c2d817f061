#include "http_get.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "monotonic_clock.hpp"

namespace {

// Closes the socket on every way out.
struct Socket {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

std::optional<std::string> http_get(int port, const std::string& target, int timeout_ms) {
  Socket so;
  if (so.fd < 0) return std::nullopt;
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(so.fd, reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) < 0)
    return std::nullopt;
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a SIGPIPE
  // that would kill the test.
  if (send(so.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return std::nullopt;
  std::string answer;
  // One deadline covers the whole answer, so a server that trickles bytes cannot extend it;
  // connecting and sending are not counted.
  const long deadline = now_ms() + timeout_ms;
  for (;;) {
    long left = deadline - now_ms();
    if (left <= 0) return std::nullopt;
    struct pollfd p = {so.fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[8192];
    ssize_t n = read(so.fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // In "HTTP/1.0 200 OK" the minor version is at index 7, which neither comparison looks at, and "
  // 200 " starts at 8.
  size_t end = answer.find("\r\n\r\n");
  // "HTTP/1.x 200 ..."
  if (end == std::string::npos || answer.compare(0, 7, "HTTP/1.") != 0 ||
      answer.compare(8, 5, " 200 ") != 0)
    return std::nullopt;
  return answer.substr(end + 4);
}

std::string url_encoded(const std::string& text) {
  std::string out;
  // Unsigned, because isalnum() must not get a negative value and %02X would print one too wide: a
  // space gives "%20", byte 0xC3 "%C3".
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}
