// Compact JSON Web Signatures (JWT) with RS256: signing with a PEM private key (OpenSSL
// EVP_DigestSign) and verifying against a PEM public key or a JSON Web Key's modulus and
// exponent. Header and claims travel as JSON text; callers parse them with base/json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::jwt {

// The three parts of a compact JWS, decoded.
struct Jws {
  std::string header_json;    // decoded first part
  std::string claims_json;    // decoded second part
  std::string signing_input;  // "<part1>.<part2>" as received
  std::string signature;      // decoded third part (raw bytes)
};

// Splits `token` at its two dots and base64url-decodes each part (padding restored). Absent when
// there are not exactly three parts or a part is not base64. Nothing is verified here.
std::optional<Jws> split(std::string_view token);

// "<b64url(header)>.<b64url(claims)>.<b64url(RS256 signature)>" signed with the PEM private key
// (PKCS#8 "BEGIN PRIVATE KEY" or PKCS#1 "BEGIN RSA PRIVATE KEY"). Throws std::runtime_error when
// the key cannot be read or signing fails; the message never contains the key.
std::string sign_rs256(std::string_view header_json, std::string_view claims_json,
                       std::string_view private_key_pem);

// True when `jws.signature` is a valid RSASSA-PKCS1-v1_5 SHA-256 signature of its signing input
// under the RSA key given by base64url modulus `n` and exponent `e` (a JWK's "n" and "e").
bool verify_rs256_jwk(const Jws& jws, std::string_view n_b64url, std::string_view e_b64url);
// The same under a PEM public key ("BEGIN PUBLIC KEY").
bool verify_rs256_pem(const Jws& jws, std::string_view public_key_pem);

}  // namespace base::jwt
