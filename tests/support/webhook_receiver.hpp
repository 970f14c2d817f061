#pragma once

// An HTTP endpoint for Alertmanager's webhook notifications, served from the
// test's own thread: each call of `serve` answers every request waiting and
// hands back the bodies of what was posted.

#include <string>
#include <vector>

class WebhookReceiver {
 public:
  // Listens on 127.0.0.1, on a port the kernel chooses.
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/alerts"; }
  // Accepts every connection already waiting, reads its request (giving up
  // after `timeout_ms`), answers 200 and returns the bodies, in order.
  std::vector<std::string> serve(int timeout_ms = 2000);

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};
