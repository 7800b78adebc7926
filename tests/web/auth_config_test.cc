// Tokens and passwords of the dashboard login.

#include "web/auth_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace fernmarch::web {
namespace {

// Tokens are made and checked against this fixed time instead of the clock, so expiry can be
// tested to the second.
constexpr int64_t kNow = 1'800'000'000;

// The key is the same on each call, so a token signed by a test and an AuthConfig built from this
// key agree.
AuthConfig::Secret TestSecret() {
  AuthConfig::Secret secret{};
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(i * 7 + 1);
  return secret;
}

// A token with the given encoded payload part, signed as the server signs.
std::string SignedToken(const AuthConfig::Secret& secret, const std::string& payloadPart) {
  // The signature covers the encoded header, the dot and the payload part. The payload comes in
  // already encoded, so a test can also pass text that is not base64url at all.
  const std::string input =
      AuthConfig::Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + payloadPart;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &size);
  // HMAC reports the real length in size, 32 bytes for SHA-256, and only those bytes of the larger
  // buffer are encoded.
  return input + "." +
         AuthConfig::Base64UrlEncode(std::string(reinterpret_cast<const char*>(mac), size));
}

TEST(AuthConfigTest, TokenHasTheFixedHeaderAndAnExpiryOneDayOut) {
  const AuthConfig auth("pw", TestSecret());
  const std::string token = auth.CreateToken(kNow);
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(token.substr(0, first), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
  std::string payload;
  ASSERT_TRUE(AuthConfig::Base64UrlDecode(token.substr(first + 1, second - first - 1), &payload));
  // 1800000000 plus the 86400 seconds of a day.
  EXPECT_EQ(payload, R"({"exp":1800086400})");
  // The parts are encoded without padding, so no equals sign may occur anywhere.
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(AuthConfigTest, TokenIsValidUntilTheSecondBeforeItsExpiry) {
  const AuthConfig auth("pw", TestSecret());
  const std::string token = auth.CreateToken(kNow);
  EXPECT_TRUE(auth.VerifyToken(token, kNow));
  EXPECT_TRUE(auth.VerifyToken(token, kNow + AuthConfig::kTokenLifetimeSeconds - 1));
  // The expiry second itself is already too late: with exp at 1800086400, the last valid second is
  // 1800086399.
  EXPECT_FALSE(auth.VerifyToken(token, kNow + AuthConfig::kTokenLifetimeSeconds));
}

TEST(AuthConfigTest, MalformedOrForeignTokensAreRejected) {
  const AuthConfig::Secret secret = TestSecret();
  const AuthConfig auth("pw", secret);
  const std::string good = auth.CreateToken(kNow);
  AuthConfig::Secret otherSecret = secret;
  // A single flipped bit makes it another key.
  otherSecret[0] ^= 1;
  struct Case {
    const char* name;
    std::string token;
  };
  // The first six cases break the shape or the signature of a token. Those built with SignedToken
  // carry a correct signature, so only the payload can be the cause of the refusal, and their
  // 1900000000 lies after kNow, so expiry is not what rejects them. The number must be an integer
  // under the key exp; text and fractions do not count.
  const Case cases[] = {
      {"empty", ""},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"fourth dot", good + ".x"},
      {"fourth dot, empty", good + "."},
      {"signature changed", good.substr(0, good.size() - 1) + (good.back() == 'A' ? "B" : "A")},
      {"another key", AuthConfig("pw", otherSecret).CreateToken(kNow)},
      {"payload not base64url", SignedToken(secret, "eyJleHAi*")},
      {"payload padded",
       SignedToken(secret, AuthConfig::Base64UrlEncode(R"({"exp":1900000000})") + "=")},
      {"payload not JSON", SignedToken(secret, AuthConfig::Base64UrlEncode("exp=1900000000"))},
      {"payload an array", SignedToken(secret, AuthConfig::Base64UrlEncode("[1900000000]"))},
      {"exp missing", SignedToken(secret, AuthConfig::Base64UrlEncode(R"({"e":1900000000})"))},
      {"exp text", SignedToken(secret, AuthConfig::Base64UrlEncode(R"({"exp":"1900000000"})"))},
      {"exp fraction", SignedToken(secret, AuthConfig::Base64UrlEncode(R"({"exp":1900000000.5})"))},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(auth.VerifyToken(c.token, kNow)) << c.name;
  }
  // The same forms with a sound payload are accepted: the cases above fail
  // for the reason they name.
  EXPECT_TRUE(auth.VerifyToken(
      SignedToken(secret, AuthConfig::Base64UrlEncode(R"({"exp":1900000000})")), kNow));
}

TEST(AuthConfigTest, PasswordMustMatchExactly) {
  const AuthConfig auth("s3cret", TestSecret());
  EXPECT_TRUE(auth.PasswordMatches("s3cret"));
  // Tries a shorter, a longer, a differently cased and a same-length password, so neither a prefix
  // match nor a length check alone would pass.
  for (const char* wrong : {"", "s3cre", "s3cret ", "S3cret", "s3creu"}) {
    EXPECT_FALSE(auth.PasswordMatches(wrong)) << wrong;
  }
  EXPECT_TRUE(auth.Enabled());
  EXPECT_FALSE(AuthConfig("", TestSecret()).Enabled());
}

TEST(AuthConfigTest, CreateDrawsADifferentKeyEachTime) {
  auto first = AuthConfig::Create("pw");
  auto second = AuthConfig::Create("pw");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  const std::string token = first->CreateToken(kNow);
  EXPECT_TRUE(first->VerifyToken(token, kNow));
  // The password is the same in both, so it must be the key that makes the second refuse this
  // token. A token is therefore of no use to a separately created instance.
  EXPECT_FALSE(second->VerifyToken(token, kNow));
}

TEST(AuthConfigTest, Base64UrlRoundTripsAndRejectsOtherAlphabets) {
  // Lengths 0 to 4 go through every remainder of a division by three, on which the length of the
  // last encoded group depends.
  for (const std::string bytes : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd\x00\x01"}) {
    std::string back;
    ASSERT_TRUE(AuthConfig::Base64UrlDecode(AuthConfig::Base64UrlEncode(bytes), &back));
    EXPECT_EQ(back, bytes);
  }
  // The 16 bits split into 62, 63 and, filled up with two zero bits, 60: the characters -, _ and
  // 8. The standard alphabet would have + and / for the first two.
  EXPECT_EQ(AuthConfig::Base64UrlEncode("\xfb\xff"), "-_8");
  std::string out;
  EXPECT_FALSE(AuthConfig::Base64UrlDecode("+/8", &out));
  EXPECT_FALSE(AuthConfig::Base64UrlDecode("Zm9v=", &out));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(AuthConfig::Base64UrlDecode("Z", &out));
  // Both Zg and Zh hold the byte of "f" in their first eight bits; only Zg, with zeros in the
  // other four, is accepted, so each byte string has a single spelling.
  EXPECT_FALSE(AuthConfig::Base64UrlDecode("Zh", &out));  // Unused bits not zero.
}

}  // namespace
}  // namespace fernmarch::web
