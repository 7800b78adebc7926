#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace fernmarch::web {

// The dashboard's one shared password and the key that signs its login
// tokens. A token is an HS256 JSON Web Token whose payload is {"exp":N},
// N being whole Unix seconds 24 hours after its creation; it is valid until
// the second before N under the key of this process only.
//
// Read-only after construction and safe for concurrent use. The key exists
// only in this object's memory: it is never logged, stored or shown.
class AuthConfig {
 public:
  static constexpr int64_t kTokenLifetimeSeconds = 86400;
  static constexpr size_t kSecretSize = 32;
  using Secret = std::array<unsigned char, kSecretSize>;

  // Draws the whole key from the system's cryptographic random source. Fails
  // (and no dashboard may start) when the source cannot deliver all of it.
  static util::StatusOr<AuthConfig> Create(std::string password);
  // With a given key; for tests.
  AuthConfig(std::string password, const Secret& secret);

  // True when a password is set and logins are required.
  bool Enabled() const { return !password_.empty(); }

  // True when `candidate` equals the password, compared in time that does
  // not depend on where the two differ.
  bool PasswordMatches(std::string_view candidate) const;

  // A token expiring kTokenLifetimeSeconds after `nowUnixSeconds`.
  std::string CreateToken(int64_t nowUnixSeconds) const;
  // True when `token` has three dot-separated parts, carries this key's
  // signature over the first two (compared in constant time), its payload
  // decodes to a JSON object with a numeric "exp", and `nowUnixSeconds` is
  // before "exp".
  bool VerifyToken(std::string_view token, int64_t nowUnixSeconds) const;

  // Unpadded base64url (RFC 4648, section 5) and its strict inverse (no
  // padding, no other characters, no impossible lengths).
  static std::string Base64UrlEncode(std::string_view bytes);
  static bool Base64UrlDecode(std::string_view text, std::string* bytes);

 private:
  std::string sign(std::string_view signingInput) const;

  // Constant after construction.
  std::string password_;
  Secret secret_;
};

}  // namespace fernmarch::web
