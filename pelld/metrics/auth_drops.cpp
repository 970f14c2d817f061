// Authentication verdicts as drop reasons.

#include "auth.hpp"
#include "metrics.hpp"

// Each verdict that drops a datagram adds to its own reason, and kValid adds nothing. With no
// default label, a compiler that checks enum switches can report a verdict left without a case.
void count_auth_drop(AuthVerdict verdict) {
  switch (verdict) {
    case AuthVerdict::kUnsigned:
      count_dropped(DropReason::kAuthUnsigned);
      return;
    case AuthVerdict::kBad:
      count_dropped(DropReason::kAuthBad);
      return;
    case AuthVerdict::kStale:
      count_dropped(DropReason::kAuthStale);
      return;
    case AuthVerdict::kReplay:
      count_dropped(DropReason::kAuthReplay);
      return;
    case AuthVerdict::kDuplicate:
      count_dropped(DropReason::kAuthDuplicate);
      return;
    case AuthVerdict::kValid:
      return;
  }
}
