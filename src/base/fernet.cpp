#include "base/fernet.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/clock.h"
#include "base/crypto.h"

namespace base {

namespace {
constexpr unsigned char VERSION = 0x80;
constexpr size_t HEADER = 1 + 8 + 16;  // version, timestamp, IV
constexpr size_t MAC = 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// AES-128-CBC with PKCS#7 padding; absent when decryption finds bad padding.
std::optional<std::string> aes_cbc(bool encrypt, std::string_view key, std::string_view iv,
                                   std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) throw std::runtime_error("Cannot create a cipher context");
  if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_128_cbc(), reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0, nullptr) != 1) {
    throw std::runtime_error("Cannot initialise AES-128-CBC");
  }
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1) {
    return std::nullopt;
  }
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

bool url_safe_alphabet(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// URL-safe base64 with "=" padding, as Fernet writes keys and tokens.
std::string b64url_padded(std::string_view data) {
  std::string s = base64url_encode(data);
  while (s.size() % 4) s += '=';
  return s;
}
}  // namespace

Fernet::Fernet(std::string_view key) {
  std::string raw;
  if (!url_safe_alphabet(key) || !base64_decode(key, raw) || raw.size() != 32) {
    throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
  }
  signing_key_ = raw.substr(0, 16);
  encryption_key_ = raw.substr(16);
}

std::string Fernet::generate_key() { return b64url_padded(random_bytes(32)); }

std::string Fernet::encrypt(std::string_view plain) const {
  double now = clock::now();
  return encrypt_with(plain, now > 0 ? static_cast<uint64_t>(now) : 0, random_bytes(16));
}

std::string Fernet::encrypt_with(std::string_view plain, uint64_t timestamp, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  std::string body;
  body += static_cast<char>(VERSION);
  for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xff);
  body += iv;
  body += *aes_cbc(true, encryption_key_, iv, plain);
  body += hmac_sha256(signing_key_, body);
  return b64url_padded(body);
}

namespace {
// The decoded bytes of a token-shaped text, or absent.
std::optional<std::string> token_bytes(std::string_view token) {
  std::string raw;
  if (token.empty() || !url_safe_alphabet(token) || !base64_decode(token, raw)) return std::nullopt;
  if (raw.size() < HEADER + 16 + MAC || (raw.size() - HEADER - MAC) % 16 != 0) return std::nullopt;
  if (static_cast<unsigned char>(raw[0]) != VERSION) return std::nullopt;
  return raw;
}
}  // namespace

bool Fernet::looks_like_token(std::string_view text) { return token_bytes(text).has_value(); }

std::optional<std::string> Fernet::decrypt(std::string_view token) const {
  auto bytes = token_bytes(token);
  if (!bytes) return std::nullopt;
  const std::string& raw = *bytes;
  std::string_view all(raw);
  std::string_view signed_part = all.substr(0, raw.size() - MAC);
  if (!constant_time_equal(hmac_sha256(signing_key_, signed_part), all.substr(raw.size() - MAC))) {
    return std::nullopt;
  }
  std::string_view iv = all.substr(9, 16);
  std::string_view cipher = signed_part.substr(HEADER);
  return aes_cbc(false, encryption_key_, iv, cipher);
}

}  // namespace base
