#include "daemon.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ports.hpp"

namespace {

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace

// The ports must be chosen before write_config(), which puts them into the file.
Daemon::Daemon(Options options) : options_(std::move(options)) {
  choose_ports();
  write_local_nodes(options_.local_nodes);
  write_unicast_hosts(options_.unicast_hosts);
  write_config();
}

Daemon::~Daemon() = default;

// A fixed port keeps its control port beside it, as before.
void Daemon::choose_ports() {
  if (options_.port != 0) {
    port_ = options_.port;
    ctrl_port_ = port_ + 1;
    return;
  }
  // The bind port is asked for as UDP and the control port as TCP, so the two need not be
  // neighbours here.
  port_ = kernel_port(SOCK_DGRAM);
  ctrl_port_ = kernel_port(SOCK_STREAM);
}

void Daemon::write_local_nodes(const std::vector<std::string>& lines) {
  write_file(tmp_ / "local_nodes", lines_of(lines));
}

void Daemon::write_unicast_hosts(const std::vector<std::string>& lines) {
  write_file(tmp_ / "unicast_hosts", lines_of(lines));
}

void Daemon::write_config() {
  // The lock timeouts are short so that tests with a held lock do not take long. The extra
  // configuration comes last and starts on a line of its own.
  write_file(config_path(), "work_directory = " + work() + "\npid_file = " + (tmp_ / "pelld.pid") +
                                "\nlocal_nodes = " + (tmp_ / "local_nodes") +
                                "\nunicast_hosts = " + (tmp_ / "unicast_hosts") +
                                "\nunicast_mode = " + (options_.unicast ? "1" : "0") +
                                "\nbind_interface = " + options_.interface +
                                "\nbind_port = " + std::to_string(port_) +
                                "\nctrl_port = " + std::to_string(ctrl_port_) +
                                "\nnode_lock_timeout_ms = 100\ndatastore_lock_timeout_ms = 100"
                                "\nvdisk_lock_timeout_ms = 100\n" +
                                options_.extra_config);
}

bool Daemon::start(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  for (const char* a : {options_.binary.c_str(), "-d", "-d", "-C"}) argv.push_back(a);
  argv.push_back(config_path());
  process_ = std::make_unique<Background>(argv);
  return process_->wait_for("Waiting...", 15000);
}

size_t Daemon::count(const std::string& text) {
  const std::string& all = log();
  size_t n = 0;
  // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
  return n;
}

int Daemon::stop() {
  // Needs an earlier start(), which creates the process.
  process_->signal(SIGTERM);
  return process_->wait_exit(15000);
}

bool send_ctrl(int port, const std::string& text) {
  int so = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(so, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  // With empty text, a successful connection alone gives true.
  if (ok && !text.empty())
    ok = write(so, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(so);
  return ok;
}
