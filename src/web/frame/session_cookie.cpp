#include "web/frame/session_cookie.h"

#include "base/crypto.h"
#include "base/text.h"

namespace web {

namespace {
std::string signature(std::string_view payload, std::string_view issued, std::string_view secret) {
  std::string message = "tessary-session.";
  message += payload;
  message += '.';
  message += issued;
  return base::base64url_encode(base::hmac_sha256(secret, message));
}
}  // namespace

std::string sign_session(std::string_view json_text, std::string_view secret, double now) {
  std::string payload = base::base64url_encode(json_text);
  std::string issued = std::to_string(static_cast<long long>(now));
  return payload + "." + issued + "." + signature(payload, issued, secret);
}

std::optional<std::string> verify_session(std::string_view cookie, std::string_view secret, double now,
                                          int max_age, double* issued_at) {
  auto parts = base::split(cookie, '.');
  if (parts.size() != 3) return std::nullopt;
  const std::string &payload = parts[0], &issued = parts[1], &sig = parts[2];
  if (!base::constant_time_equal(sig, signature(payload, issued, secret))) return std::nullopt;
  if (issued.empty() || issued.size() > 12 || issued.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  double at = static_cast<double>(std::stoll(issued));
  if (now - at > max_age || at - now > 300) return std::nullopt;
  std::string json;
  if (!base::base64_decode(payload, json)) return std::nullopt;
  if (issued_at) *issued_at = at;
  return json;
}

bool session_needs_signing(bool changed, double issued_at, double now) {
  return changed || issued_at <= 0 || now - issued_at > SESSION_RESIGN_AFTER_S;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  for (const auto& piece : base::split(header, ';')) {
    std::string p = base::trim(piece);
    size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (p.compare(0, eq, name) == 0 && eq == name.size()) return p.substr(eq + 1);
  }
  return std::nullopt;
}

}  // namespace web
