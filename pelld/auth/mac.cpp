// The MAC and its comparison, both from libsodium.

#include <sodium.h>

#include "auth.hpp"

void auth_mac(const unsigned char* key, size_t keylen, const unsigned char* msg, size_t len,
              unsigned char tag[kAuthTagLen]) {
  static_assert(kAuthTagLen == crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key, keylen);
  crypto_auth_hmacsha256_update(&state, msg, len);
  crypto_auth_hmacsha256_final(&state, tag);
  // The state is derived from the key, so it is wiped before the stack space is reused.
  sodium_memzero(&state, sizeof(state));
}

// crypto_verify_32 reads exactly 32 bytes from each pointer and returns 0 when they match.
bool auth_tag_equal(const unsigned char* a, const unsigned char* b) {
  return crypto_verify_32(a, b) == 0;
}
