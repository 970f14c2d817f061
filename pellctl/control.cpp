/*
 * Turns a control request into one line of text and sends it over a TCP connection of its own.
 * send_control_line() gets its socket from connect_control_port() and writes until the kernel has
 * taken the whole line; failures come back as text in `error`. control_line() joins the names as
 * they are, so they must have passed the valid_* functions first: a blank or newline in one would
 * change the command.
 */
#include "control.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model.hpp"
#include "quiet_fd.hpp"

namespace pellctl {

namespace {

constexpr int kConnectTimeoutMs = 5000;

// Connects within the time limit: 0, or an errno value.
int connect_within(int so, const struct sockaddr_in& sa) {
  // The original flags are kept because send_control_line() relies on a blocking socket: on a
  // non-blocking one a full buffer would give EAGAIN, which it treats as a failure.
  int flags = fcntl(so, F_GETFL);
  if (flags < 0 || fcntl(so, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  if (connect(so, reinterpret_cast<const struct sockaddr*>(&sa), sizeof(sa)) < 0) {
    if (errno != EINPROGRESS) return errno;
    struct pollfd p = {so, POLLOUT, 0};
    int rc;
    do {
      rc = poll(&p, 1, kConnectTimeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    // poll reports the socket writable when the attempt has ended, whether it worked or not.
    // SO_ERROR holds the outcome, for example ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(so, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    if (err != 0) return err;
  }
  return fcntl(so, F_SETFL, flags) < 0 ? errno : 0;
}

// Where the shipped firewall rule keeps the control port root's, a connection
// of any other uid is refused or reset before pelld sees it.
std::string refusal_hint(int err) {
  if ((err != ECONNREFUSED && err != ECONNRESET) || geteuid() == 0) return "";
  return "; control commands need root where the pelld-control firewall rule is loaded";
}

}  // namespace

std::string control_line(const ControlRequest& request) {
  switch (request.kind) {
    case ControlKind::kSingleVDiskPing:
      return "single_vdisk_ping " + request.node + " " + request.vdisk + "\n";
    case ControlKind::kDsPing:
      return "ds_ping " + request.node + "\n";
    case ControlKind::kVDiskDeleted:
      return "vdisk_deleted " + request.node + " " + request.vdisk + "\n";
  }
  return "";
}

bool valid_node_argument(const std::string& text) { return valid_node_name(text); }

bool valid_vdisk_argument(const std::string& text) { return valid_uuid_name(text); }

OwnedFd connect_control_port(const std::string& address, int port, std::string& error) {
  const std::string where = address + ":" + std::to_string(port);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    error = "ctrl_address " + address + " is not an IPv4 address";
    return OwnedFd();
  }
  OwnedFd so = quiet_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!so.valid()) {
    error = std::string("socket: ") + strerror(errno);
    return OwnedFd();
  }
  if (int err = connect_within(so.get(), sa); err != 0) {
    error = "cannot reach the pelld control port " + where + ": " + strerror(err) +
            " (is pelld running?)" + refusal_hint(err);
    return OwnedFd();
  }
  return so;
}

bool send_control_line(const std::string& address, int port, const std::string& line,
                       std::string& error) {
  const std::string where = address + ":" + std::to_string(port);
  OwnedFd so = connect_control_port(address, port, error);
  if (!so.valid()) return false;
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // MSG_NOSIGNAL makes a connection closed by the other side an EPIPE error here instead of a
    // SIGPIPE that would end the process.
    ssize_t n = send(so.get(), p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because building the message may change errno and the value is needed twice.
      int err = errno;
      error = "cannot write to the pelld control port " + where + ": " + strerror(err) +
              refusal_hint(err);
      return false;
    }
    // send may take only part: if 12 of 20 bytes went out, the next round sends the last 8.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The kernel has accepted all bytes; this does not show that the daemon has read or obeyed them.
  return true;
}

}  // namespace pellctl
