// Fernet: authenticated symmetric encryption of short secrets, in the published token format
// (version byte 0x80, 64-bit big-endian timestamp, 128-bit IV, AES-128-CBC ciphertext with
// PKCS#7 padding, HMAC-SHA256 over all of that; the whole token URL-safe base64 with padding).
// Tokens made here decrypt with any other Fernet implementation and the other way round.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Fernet {
 public:
  // `key` is 32 bytes in URL-safe base64 (44 characters): the signing key, then the encryption
  // key. Throws std::invalid_argument when it is anything else.
  explicit Fernet(std::string_view key);

  // A new random key, 44 characters of URL-safe base64.
  static std::string generate_key();

  // The token of `plain`, stamped with the current time (base::clock) and a random IV.
  std::string encrypt(std::string_view plain) const;
  // Same with a given timestamp and 16-byte IV (for fixed test vectors).
  std::string encrypt_with(std::string_view plain, uint64_t timestamp, std::string_view iv) const;

  // True when `text` has the shape of a Fernet token (URL-safe base64 of a version byte 0x80,
  // timestamp, IV, at least one cipher block and the HMAC), whatever key made it.
  static bool looks_like_token(std::string_view text);

  // The plain text of `token`; absent when it is not a well-formed token whose HMAC matches
  // this key. Token age is not checked.
  std::optional<std::string> decrypt(std::string_view token) const;

 private:
  std::string signing_key_;     // 16 bytes
  std::string encryption_key_;  // 16 bytes
};

}  // namespace base
