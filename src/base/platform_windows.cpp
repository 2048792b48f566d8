// The Windows side of base/platform: wide-character system calls, an access list for secret
// files, and console control events in place of signals.
#ifdef _WIN32
#include "base/platform.h"
#include "base/end_event_windows.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <wincrypt.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace base {
namespace fs = std::filesystem;

namespace {
std::string system_error_text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? path_to_utf8(fs::path(std::wstring(buf, n))) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}
}  // namespace

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::absolute("tessary.exe");
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // cut short: try a larger buffer
  }
}

Platform this_platform() { return Platform::Windows; }

std::string user_id() { return {}; }

fs::path home_dir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return profile && *profile ? fs::path(profile) : fs::path();
}

std::vector<std::string> system_certificates() {
  std::vector<std::string> out;
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    HCERTSTORE store = CertOpenSystemStoreW(0, name);
    if (!store) {
      throw std::runtime_error("Cannot open the certificate store " + path_to_utf8(fs::path(name)) + ": " +
                               system_error_text(GetLastError()));
    }
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
         c = CertEnumCertificatesInStore(store, c)) {
      if (c->dwCertEncodingType & X509_ASN_ENCODING) {
        out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
      }
    }
    CertCloseStore(store, 0);
  }
  return out;
}

void make_owner_only(const fs::path& path) {
  // The owner's SID, then a protected DACL with one entry: the owner, full control.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring name = path.wstring();
  DWORD rc = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                   nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    throw std::runtime_error("Cannot restrict " + path_to_utf8(path) + ": " + system_error_text(rc));
  }
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = GENERIC_ALL;
  ea.grfAccessMode = SET_ACCESS;
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
  ea.Trustee.ptstrName = static_cast<LPWSTR>(owner);
  PACL acl = nullptr;
  rc = SetEntriesInAclW(1, &ea, nullptr, &acl);
  if (rc == ERROR_SUCCESS) {
    rc = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               acl, nullptr);
  }
  if (acl) LocalFree(acl);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) {
    throw std::runtime_error("Cannot restrict " + path_to_utf8(path) + ": " + system_error_text(rc));
  }
}

bool is_owner_only(const fs::path& path) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool only = dacl && GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED);
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    only = GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
           EqualSid(reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart), owner);
  }
  LocalFree(sd);
  return only;
}

std::optional<std::string> get_env(const std::string& key) {
  std::wstring name = path_from_utf8(key).wstring();
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return path_to_utf8(fs::path(value));
    }
    value.resize(n);  // n counts the terminating null when the buffer was too small
  }
}

void set_env(const std::string& key, const std::string& value) {
  std::wstring name = path_from_utf8(key).wstring();
  std::wstring wvalue = path_from_utf8(value).wstring();
  // The C runtime's copy first (it cannot hold an empty value: it removes the variable), then
  // the system's, which get_env reads and children inherit.
  _wputenv_s(name.c_str(), wvalue.c_str());
  SetEnvironmentVariableW(name.c_str(), wvalue.c_str());
}
void unset_env(const std::string& key) {
  std::wstring name = path_from_utf8(key).wstring();
  _wputenv_s(name.c_str(), L"");
  SetEnvironmentVariableW(name.c_str(), nullptr);
}
void set_temp_dir(const fs::path& dir) {
  set_env("TMP", path_to_utf8(dir));
  set_env("TEMP", path_to_utf8(dir));
}

namespace {
// Set by a console event, request_own_end() or another process's end_process(), which finds it
// by name (a child started without a console gets no console events); manual reset, so every
// waiter wakes.
HANDLE end_event() {
  static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, end_event_name(GetCurrentProcessId()).c_str());
  return event;
}
std::atomic<int> g_end_signal{SIGTERM};
// The name scripts/windows/installer.nsi sets (Local\: this logon session only).
constexpr const wchar_t* INSTALLER_STOP_EVENT = L"Local\\Tessary-stop";
BOOL WINAPI on_console_event(DWORD event) {
  g_end_signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
  SetEvent(end_event());
  return TRUE;  // handled: the waiter ends the process in its own time
}
}  // namespace

void hold_end_requests() {
  end_event();
  SetConsoleCtrlHandler(on_console_event, TRUE);
  // The installer (and its uninstaller) asks a running copy to stop before it replaces the files
  // by setting this named event of the person's session; it resets it before starting the new
  // version. A copy without a console has no other polite way in.
  static HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, INSTALLER_STOP_EVENT);
  if (stop) {
    std::thread([] {
      WaitForSingleObject(stop, INFINITE);
      g_end_signal = SIGTERM;
      SetEvent(end_event());
    }).detach();
  }
}

int wait_for_end_request() {
  WaitForSingleObject(end_event(), INFINITE);
  return g_end_signal;
}

void request_own_end() { SetEvent(end_event()); }

void ignore_broken_pipes() {}

void prepare_server_process() {}

namespace {
bool winsock_started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
}  // namespace

bool is_loopback_address(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

void release_free_memory() {}

int free_loopback_port() {
  if (!winsock_started()) return -1;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int len = sizeof addr;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closesocket(s);
  return port;
}

bool tcp_connects(const std::string& host, int port, double timeout_s) {
  if (!winsock_started()) return false;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  bool open = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{static_cast<long>(timeout_s), static_cast<long>((timeout_s - static_cast<long>(timeout_s)) * 1e6)};
    if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(s, &writable)) open = true;
  }
  closesocket(s);
  return open;
}

std::string restart_self(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // No exec here: the new process shares this console and inherits nothing else (the listening
  // socket closes with this process); this one waits and hands on its exit status.
  std::wstring app = path_from_utf8(args.at(0)).wstring();
  std::wstring line = path_from_utf8(windows_command_line(args)).wstring();
  std::wstring block;
  for (const auto& e : env) {
    block += path_from_utf8(e).wstring();
    block += L'\0';
  }
  block += L'\0';
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::fflush(nullptr);
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, block.data(),
                      nullptr, &si, &pi)) {
    return "error " + std::to_string(GetLastError());
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  std::fflush(nullptr);
  ExitProcess(code);
}

}  // namespace base
#endif
