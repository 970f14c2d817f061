#pragma once

// An unprivileged local user, for tests that play one: Debian's "nobody".
// Giving files away and changing uid need root: tests first ask
// other_user_unavailable() and skip with its text.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

constexpr uid_t kOtherUid = 65534;

// Why the tests cannot act as another user here, or empty when they can.
std::string other_user_unavailable();

// Gives the entry (a link itself, not its target) to the other user.
bool give_to_other_user(const std::string& path);

// `argv` run as the other user, with its group and no supplementary groups.
std::vector<std::string> as_other_user(const std::vector<std::string>& argv);

// A live process of the other user that waits until the object goes, after
// doing `first` as that user (false from it fails the construction).
class OtherUserProcess {
 public:
  explicit OtherUserProcess(const std::function<bool()>& first = [] { return true; });
  ~OtherUserProcess();  // kills and reaps it
  OtherUserProcess(const OtherUserProcess&) = delete;
  OtherUserProcess& operator=(const OtherUserProcess&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};
