#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "temp_dir.hpp"

// One pelld run for whole-daemon tests: a temporary directory with its
// configuration, store, pid file, local nodes and unicast hosts files, and
// the real binary started with -d -d so that its log arrives on standard
// error. Ports come from the kernel, free when chosen; lock timeouts are short.
class Daemon {
 public:
  struct Options {
    bool unicast = true;
    std::string interface = "lo";
    int port = 0;  // 0: a free one from the kernel, and a control port beside it
    std::vector<std::string> local_nodes;
    std::vector<std::string> unicast_hosts;
    std::string extra_config;  // more "key = value" lines
    std::string binary = PELLD_BIN;  // another build's pelld, for a bench beside this one
  };

  explicit Daemon(Options options);
  ~Daemon();  // SIGKILLs a daemon still running

  const std::string& dir() const { return tmp_.path(); }
  std::string work() const { return tmp_ / "db"; }
  std::string config_path() const { return tmp_ / "pelld.conf"; }
  int port() const { return port_; }
  int ctrl_port() const { return ctrl_port_; }

  void write_local_nodes(const std::vector<std::string>& lines);
  void write_unicast_hosts(const std::vector<std::string>& lines);

  // Starts the binary; true once its loop is up (its first "Waiting...").
  bool start(const std::vector<std::string>& prefix = {});
  Background& process() { return *process_; }
  // Log so far, and waiting for a text in it.
  const std::string& log() { return process_->err(); }
  bool wait_for(const std::string& text, int timeout_ms = 10000) {
    return process_->wait_for(text, timeout_ms);
  }
  // Counts occurrences of `text` in the log.
  size_t count(const std::string& text);
  // SIGTERM and wait; the exit status.
  int stop();

 private:
  void write_config();
  void choose_ports();
  TempDir tmp_;
  Options options_;
  int port_ = 0;
  int ctrl_port_ = 0;
  std::unique_ptr<Background> process_;
};

// Sends `text` to a TCP port on 127.0.0.1 and closes; false if it cannot connect.
bool send_ctrl(int port, const std::string& text);
