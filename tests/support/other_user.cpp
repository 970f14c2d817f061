#include "other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

std::string other_user_unavailable() {
  if (geteuid() != 0) return "needs root to act as another user: run as root";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "needs setpriv (util-linux)";
  return "";
}

bool give_to_other_user(const std::string& path) {
  return lchown(path.c_str(), kOtherUid, kOtherUid) == 0;
}

std::vector<std::string> as_other_user(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kOtherUid),
                                  "--regid=" + std::to_string(kOtherUid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

OtherUserProcess::OtherUserProcess(const std::function<bool()>& first) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) < 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    close(ready[0]);
    bool ok =
        setgroups(0, nullptr) == 0 && setgid(kOtherUid) == 0 && setuid(kOtherUid) == 0 && first();
    char c = ok ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    close(ready[1]);
    if (!ok) _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  bool ok = read(ready[0], &c, 1) == 1 && c == 'y';
  close(ready[0]);
  if (!ok) throw std::runtime_error("cannot become uid 65534");
}

OtherUserProcess::~OtherUserProcess() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}
