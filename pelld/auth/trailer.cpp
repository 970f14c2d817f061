// Writing and checking the trailer.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "auth.hpp"
#include "config.hpp"

namespace {

// Appends an authentication trailer to a message and checks one on arrival. Signing fills in the
// magic, key id and timestamp, then computes the tag over the body and those fields. Checking
// finds the key by id, recomputes the tag, tests the time and only then asks the replay table.
// Both sides need the tag to be the last bytes of the trailer.
constexpr size_t kSignedPart = offsetof(AuthTrailer, tag);

bool has_trailer(const unsigned char* buf, size_t len) {
  return len >= sizeof(AuthTrailer) &&
         memcmp(buf + len - sizeof(AuthTrailer), kAuthMagic, sizeof(kAuthMagic)) == 0;
}

// The node id of the header, or 0 when the body is too short to hold it.
uint32_t node_of(const unsigned char* buf, size_t body_len) {
  uint32_t uid = 0;
  if (body_len >= offsetof(Hdr, uid) + sizeof(uid))
    memcpy(&uid, buf + offsetof(Hdr, uid), sizeof(uid));
  return uid;
}

uint64_t us_of(int seconds) { return static_cast<uint64_t>(seconds) * 1000000u; }

// Behind by up to the window, ahead by up to the skew: a time further ahead
// would hold the sender's genuine datagrams off as replays until it passed.
bool within_window(uint64_t timestamp_us, uint64_t now_us, int window_s, int skew_s) {
  // Comparing first keeps the unsigned subtraction from wrapping. With a window of 60 and a skew
  // of 5, 4 s ahead passes and 6 s ahead fails; a window of 3 would also cut the lead to 3 s.
  if (timestamp_us > now_us)
    return timestamp_us - now_us <= std::min(us_of(window_s), us_of(skew_s));
  return now_us - timestamp_us <= us_of(window_s);
}

}  // namespace

int auth_sign(const AuthKey& key, uint64_t timestamp_us, unsigned char* buf, size_t len,
              size_t size, size_t* signed_len) {
  // Subtracting once len <= size is known cannot wrap, whereas len + sizeof(AuthTrailer) could.
  if (len > size || sizeof(AuthTrailer) > size - len) return -1;
  AuthTrailer t = {};
  memcpy(t.magic, kAuthMagic, sizeof(t.magic));
  t.key_id = key.id;
  t.timestamp_us = timestamp_us;
  memcpy(buf + len, &t, kSignedPart);
  auth_mac(key.key.data(), key.key.size(), buf, len + kSignedPart, t.tag);
  memcpy(buf + len + kSignedPart, t.tag, sizeof(t.tag));
  *signed_len = len + sizeof(AuthTrailer);
  return 0;
}

AuthCheck auth_check(const AuthKeyring& ring, AuthReplayTable& replay, const unsigned char* buf,
                     size_t len, uint64_t now_us, int window_s, int skew_s) {
  if (!has_trailer(buf, len)) return {AuthVerdict::kUnsigned, len};
  AuthTrailer t;
  memcpy(&t, buf + len - sizeof(AuthTrailer), sizeof(t));
  const AuthKey* key = ring.find(t.key_id);
  if (key == nullptr) return {AuthVerdict::kBad, len};
  unsigned char tag[kAuthTagLen];
  auth_mac(key->key.data(), key->key.size(), buf, len - sizeof(t.tag), tag);
  if (!auth_tag_equal(tag, t.tag)) return {AuthVerdict::kBad, len};
  if (!within_window(t.timestamp_us, now_us, window_s, skew_s)) return {AuthVerdict::kStale, len};
  size_t body_len = len - sizeof(AuthTrailer);
  // Reached only with a matching tag and an acceptable time, so forged or stale datagrams leave
  // the replay table unchanged.
  AuthVerdict v = replay.admit(node_of(buf, body_len), t.timestamp_us, now_us, us_of(skew_s));
  return {v, v == AuthVerdict::kValid ? body_len : len};
}

bool auth_admits(int mode, AuthVerdict verdict) {
  switch (mode) {
    case kAuthModeOff:
      return true;
    case kAuthModeSign:
      return verdict == AuthVerdict::kValid || verdict == AuthVerdict::kUnsigned;
    // Required mode and any unknown value both land here, on the strictest rule.
    default:
      return verdict == AuthVerdict::kValid;
  }
}
