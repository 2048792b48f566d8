// Crypto primitives over OpenSSL: digests, MACs, randomness, base64 and constant-time compare.
// All byte strings are std::string holding raw bytes.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string sha256(std::string_view data);                     // 32 raw bytes

// SHA-256 over data given in pieces (a download hashed on its way to disk).
class Sha256Stream {
 public:
  Sha256Stream();  // throws std::runtime_error when the digest cannot be set up
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal digits. Call once.
  std::string hex_digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::string hmac_sha256(std::string_view key, std::string_view data);  // 32 raw bytes
// `n` bytes from the cryptographic random source; throws if it fails.
std::string random_bytes(size_t n);
// A URL-safe random token carrying `n` random bytes (base64url, no padding).
std::string random_token(size_t n = 32);

std::string hex_encode(std::string_view data);  // lower-case
std::string base64_encode(std::string_view data);
std::string base64url_encode(std::string_view data);  // no padding
// Decodes standard or URL-safe base64, with or without padding; white space is ignored.
// Returns false (leaving `out` unspecified) on any other character or a bad length.
bool base64_decode(std::string_view text, std::string& out);

// True when a and b hold the same bytes; the time taken does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base
