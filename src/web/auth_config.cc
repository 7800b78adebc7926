/*
 * Issues and checks the dashboard's login tokens and checks its password, using OpenSSL. Creating
 * a token joins the encoded header and expiry, signs that text with HMAC-SHA256 and appends the
 * signature. Verifying recomputes the signature with the same helper and key before it looks at
 * the expiry. No login is recorded on the server, so a token stays good until it expires or the
 * key is gone.
 */
#include "web/auth_config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace fernmarch::web {
namespace {

// Written into each token but never read back: VerifyToken applies HMAC-SHA256 whatever a token's
// header claims.
constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet, so the two must change together; '=', '+' and '/' give -1, which makes the
// decoder refuse the text.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Equality of two texts in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may carry a null pointer, which is kept away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

util::StatusOr<AuthConfig> AuthConfig::Create(std::string password) {
  Secret secret{};
  if (RAND_priv_bytes(secret.data(), static_cast<int>(secret.size())) != 1) {
    return util::Status(util::StatusCode::kUnavailable,
                        "the cryptographic random source could not supply the signing key");
  }
  AuthConfig config(std::move(password), secret);
  // The object has its own copy by now; unlike a plain memset, this wipe is not optimized away.
  OPENSSL_cleanse(secret.data(), secret.size());
  return config;
}

AuthConfig::AuthConfig(std::string password, const Secret& secret)
    : password_(std::move(password)), secret_(secret) {}

bool AuthConfig::PasswordMatches(std::string_view candidate) const {
  // Both sides are hashed first so that the comparison's time does not even
  // reveal the password's length.
  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned char got[EVP_MAX_MD_SIZE];
  unsigned int wantSize = 0;
  unsigned int gotSize = 0;
  EVP_Digest(password_.data(), password_.size(), want, &wantSize, EVP_sha256(), nullptr);
  EVP_Digest(candidate.data(), candidate.size(), got, &gotSize, EVP_sha256(), nullptr);
  // SHA-256 fills only 32 bytes of each buffer, so the comparison stops at wantSize and leaves out
  // the uninitialized rest.
  const bool sameDigest = wantSize == gotSize && CRYPTO_memcmp(want, got, wantSize) == 0;
  // The digest match is decisive in practice; the exact comparison keeps the
  // meaning byte-for-byte equality (it only runs once the digests agree).
  return sameDigest && constantTimeEquals(password_, candidate);
}

std::string AuthConfig::sign(std::string_view signingInput) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macSize = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac,
       &macSize);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), macSize));
}

std::string AuthConfig::CreateToken(int64_t nowUnixSeconds) const {
  const std::string payload =
      "{\"exp\":" + std::to_string(nowUnixSeconds + kTokenLifetimeSeconds) + "}";
  std::string token = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(payload);
  // Signed before the second dot is added: the signing input is exactly header, dot and payload,
  // which VerifyToken cuts out again with substr(0, second).
  const std::string signature = sign(token);
  token += ".";
  token += signature;
  return token;
}

bool AuthConfig::VerifyToken(std::string_view token, int64_t nowUnixSeconds) const {
  // At most three parts: everything after the second dot is the signature.
  const size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view signingInput = token.substr(0, second);
  const std::string_view signature = token.substr(second + 1);
  // Checked before the payload is decoded, so the JSON parser sees only text signed with this key.
  // A third dot would fall into the signature and fail here.
  if (!constantTimeEquals(sign(signingInput), signature)) return false;

  std::string payload;
  if (!Base64UrlDecode(token.substr(first + 1, second - first - 1), &payload)) return false;
  const nlohmann::json parsed = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  const auto exp = parsed.find("exp");
  // A missing "exp" reads as 0: expired long ago. Only whole seconds that
  // fit 64 bits are an expiry.
  if (exp == parsed.end()) return false;
  // The parser stores non-negative whole numbers as unsigned and negative ones as signed, so both
  // are handled; 1e10 is a float and is refused below.
  if (exp->is_number_unsigned()) {
    const uint64_t expiry = exp->get<uint64_t>();
    if (expiry > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    return nowUnixSeconds < static_cast<int64_t>(expiry);
  }
  if (!exp->is_number_integer()) return false;
  return nowUnixSeconds < exp->get<int64_t>();
}

std::string AuthConfig::Base64UrlEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Going through uint8_t keeps bytes of 0x80 and above from sign-extending over their
    // neighbours. "Man" becomes "TWFu".
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // Leftover bits are padded with zeros on the right: "M" gives "TQ" and "Ma" gives "TWE".
  if (rest == 1) {
    const uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are there; `bytes` is written only on
// success. "TQ" yields "M" and leaves four zero bits, while "TR" leaves 0001 and is refused.
bool AuthConfig::Base64UrlDecode(std::string_view text, std::string* bytes) {
  if (text.size() % 4 == 1) return false;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = decodeChar(c);
    if (v < 0) return false;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // The unused low bits of the last character must be zero (strict form).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return false;
  *bytes = std::move(out);
  return true;
}

}  // namespace fernmarch::web
