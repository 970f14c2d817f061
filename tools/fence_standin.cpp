// A stand-in for the cluster's fence-check program, for tests and the demo.
//
// pelld runs the fence check with an empty environment, so this program
// finds its settings next to itself: in "<argv[0]>.conf", key=value lines
//   log=<path>      file to which one line per call is appended (required)
//   exit=<status>   exit status to return (default 0)
//   sleep_ms=<ms>   time to stay running before exiting (default 0)
//   sleeper=1       first start a child in the same process group that
//                   sleeps as long (it is not waited for)
// Install it under a name of its own (a copy or a symbolic link) with that
// name's .conf beside it. Each call appends
//   "<arg1> <arg2> ... env=<entry> <entry>... fds=<fd>,<fd>...
//    sigblk=<hex> sigign=<hex> pgrp=own|inherited [sleeper=<pid>]"
// where env lists the environment it was given, fds the descriptors above 2
// that it inherited, sigblk and sigign the blocked and ignored signals it
// started with (as /proc shows them), and pgrp whether it leads its own
// process group.

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

constexpr int kConfigError = 125;

struct Settings {
  std::string log;
  int exit_status = 0;
  long sleep_ms = 0;
  bool sleeper = false;
};

// The value of a "Name:\t<value>" line of /proc/self/status.
std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0)
      return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  return "?";
}

void sleep_for(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
  }
}

// Descriptors above the standard three, listed before this program opens any.
std::string inherited_fds() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    if (!out.empty()) out += ',';
    out += e->d_name;
  }
  closedir(dir);
  return out;
}

bool read_settings(const std::string& path, Settings* settings) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "log")
      settings->log = value;
    else if (key == "exit")
      settings->exit_status = atoi(value.c_str());
    else if (key == "sleep_ms")
      settings->sleep_ms = atol(value.c_str());
    else if (key == "sleeper")
      settings->sleeper = value == "1";
  }
  return !settings->log.empty();
}

std::string call_line(int argc, char** argv, const std::string& fds, pid_t sleeper) {
  std::string line;
  for (int i = 1; i < argc; i++) {
    line += argv[i];
    line += ' ';
  }
  line += "env=";
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (e != environ) line += ' ';
    line += *e;
  }
  line += " fds=" + fds;
  line += " sigblk=" + status_field("SigBlk") + " sigign=" + status_field("SigIgn");
  line += getpgrp() == getpid() ? " pgrp=own" : " pgrp=inherited";
  if (sleeper > 0) line += " sleeper=" + std::to_string(sleeper);
  return line + "\n";
}

// One write with O_APPEND, so concurrent calls never mix their lines.
bool append(const std::string& path, const std::string& line) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fds = inherited_fds();
  if (argc < 1) return kConfigError;
  std::string conf = std::string(argv[0]) + ".conf";
  Settings settings;
  if (!read_settings(conf, &settings)) {
    fprintf(stderr, "fence_standin: no log= setting in %s\n", conf.c_str());
    return kConfigError;
  }
  pid_t sleeper = 0;
  if (settings.sleeper) {
    sleeper = fork();
    if (sleeper == 0) {
      sleep_for(settings.sleep_ms);
      _exit(0);
    }
  }
  if (!append(settings.log, call_line(argc, argv, fds, sleeper))) {
    fprintf(stderr, "fence_standin: cannot append to %s\n", settings.log.c_str());
    return kConfigError;
  }
  if (settings.sleep_ms > 0) sleep_for(settings.sleep_ms);
  return settings.exit_status;
}
