#pragma once

#include <string>

// A client of the daemon's control port on 127.0.0.1 that stays connected,
// so that a test can write a command in several reads, name the client's
// own address in the log lines it expects, and see the daemon close it.
class CtrlClient {
 public:
  // Connects; throws std::runtime_error when it cannot.
  explicit CtrlClient(int port);
  ~CtrlClient();
  CtrlClient(const CtrlClient&) = delete;
  CtrlClient& operator=(const CtrlClient&) = delete;

  // "127.0.0.1:<port>" as the daemon logs this client.
  const std::string& name() const { return name_; }
  // False unless all of `text` was written.
  bool write(const std::string& text);
  // Closes the connection from this side.
  void close();
  // True when the daemon closed the connection within `timeout_ms` (a read
  // gives end of input or a reset).
  bool closed_by_daemon(int timeout_ms);

 private:
  int so_ = -1;
  std::string name_;
};
