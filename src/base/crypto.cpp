/*
 * Wraps OpenSSL for SHA-256 (in one call or streamed), HMAC-SHA256, random bytes and equal-time
 * comparison. Adds its own hex and base64 encoders. The base64 decoder accepts both the standard
 * and the URL alphabets.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace base {

// Returns the raw 32-byte digest, not hex; callers wanting text pass it to hex_encode.
std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 failed");
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
}

// Finalises the context, so the digest covers everything given to update so far.
std::string Sha256Stream::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return hex_encode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("The random source failed");
  }
  return out;
}

// The result is unpadded base64url. For example, 32 random bytes give 43 characters.
std::string random_token(size_t n) { return base64url_encode(random_bytes(n)); }

std::string hex_encode(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {
const char* B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes as four characters. A final one or two bytes give two or three characters,
// padded with "=" only in the standard form. For example, "M" encodes to "TQ==".
std::string encode(std::string_view data, bool url) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto ch = [&](unsigned v) {
    char c = B64[v & 63];
    if (url && c == '+') c = '-';
    if (url && c == '/') c = '_';
    out += c;
  };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8 | (unsigned char)data[i + 2];
    ch(v >> 18); ch(v >> 12); ch(v >> 6); ch(v);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = (unsigned char)data[i] << 16;
    ch(v >> 18); ch(v >> 12);
    if (!url) out += "==";
  } else if (rest == 2) {
    unsigned v = (unsigned char)data[i] << 16 | (unsigned char)data[i + 1] << 8;
    ch(v >> 18); ch(v >> 12); ch(v >> 6);
    if (!url) out += '=';
  }
  return out;
}
}  // namespace

std::string base64_encode(std::string_view data) { return encode(data, false); }
std::string base64url_encode(std::string_view data) { return encode(data, true); }

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  unsigned acc = 0;
  int bits = 0;
  size_t chars = 0, pad = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+' || c == '-') v = 62;
    else if (c == '/' || c == '_') v = 63;
    else if (c == '=') { ++pad; continue; }
    else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    else return false;
    // Padding may only end the text; any letter after an "=" rejects it.
    if (pad) return false;  // data after padding
    ++chars;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Every full 8 bits collected become a byte. Leftover bits at the end, fewer than 8, are
    // dropped.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // A single character carries only 6 bits, too few for a byte, so a group with one character left
  // over is rejected.
  if (chars % 4 == 1) return false;
  // Unpadded text passes. Padded text must total a multiple of four, so "TQ==" passes and "TQ="
  // fails.
  if (pad && (chars + pad) % 4 != 0) return false;
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length check returns at once, so only the byte comparison below takes time independent of
  // where the inputs differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
