#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/system.hpp"
#include "base/text_windows.hpp"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace parlox::sys {

std::string host_name() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  return text::utf8_from_wide(std::wstring_view(name, size));
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr || count != argc) {
    if (words != nullptr) ::LocalFree(words);
    return {argv, argv + argc};
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(text::utf8_from_wide(words[i]));
  ::LocalFree(words);
  return out;
}

void prepare_standard_streams() {
  (void)::_setmode(0, _O_BINARY);
  (void)::_setmode(1, _O_BINARY);
  (void)::_setmode(2, _O_BINARY);
  // A console shows the bytes we write as UTF-8 ("✔", "…", "↔"); a pipe gets them as they are.
  // The console outlives the program: its code page is given back at exit.
  static const UINT before = ::GetConsoleOutputCP();
  if (before != 0 && before != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { ::SetConsoleOutputCP(before); });
  }
}

bool output_redraws_in_place() {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == INVALID_HANDLE_VALUE || out == nullptr || !::GetConsoleMode(out, &mode)) return false;
  // Consoles before Windows 10 refuse the flag; they would print the sequence as text.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         ::SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::filesystem::path roaming_app_data() {
  if (const wchar_t* value = ::_wgetenv(L"APPDATA"); value != nullptr && *value != L'\0') {
    return std::filesystem::path(value);
  }
  wchar_t* folder = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder))) out = folder;
  ::CoTaskMemFree(folder);
  return out;
}

std::string system_program(const std::string& name) {
  wchar_t dir[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return text::utf8_from_wide(std::wstring_view(dir, n)) + "\\" + name;
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

namespace {

// The table that `get` fills, grown until it fits.
template <class Get>
std::vector<unsigned char> table_of(Get get) {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    const DWORD status = get(buffer.data(), &size);
    if (status == NO_ERROR) return buffer;
    if (status != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 1024);
  }
  return {};
}

bool is_unspecified(const net::IpAddress& ip) { return ip == net::IpAddress{.family = ip.family}; }

bool holds(const net::IpAddress& bound, const net::IpAddress& ip) {
  return bound == ip || (bound.family == ip.family && is_unspecified(bound));
}

net::IpAddress from_v4(DWORD address) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &address, 4);  // in network order, as the table gives it
  return net::IpAddress::v4(bytes);
}

net::IpAddress from_v6(const UCHAR (&address)[16]) {
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), address, 16);
  return net::IpAddress::v6(bytes);
}

std::uint16_t from_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

// The owning process of the first row of `table` (one of the MIB_*TABLE_OWNER_PID
// layouts) that holds `port` on `ip`.
template <class Table, class AddressOf>
std::optional<DWORD> owner_in(const std::vector<unsigned char>& table, const net::IpAddress& ip, std::uint16_t port,
                              AddressOf address_of) {
  if (table.empty()) return std::nullopt;
  const auto* rows = reinterpret_cast<const Table*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (from_port(row.dwLocalPort) == port && holds(address_of(row), ip)) return row.dwOwningPid;
  }
  return std::nullopt;
}

std::optional<DWORD> owning_pid(std::string_view protocol, const net::IpAddress& ip, std::uint16_t port) {
  const bool v4 = ip.family == net::Family::v4;
  const ULONG family = v4 ? AF_INET : AF_INET6;
  const auto v4_address = [](const auto& row) { return from_v4(row.dwLocalAddr); };
  const auto v6_address = [](const auto& row) { return from_v6(row.ucLocalAddr); };
  if (protocol == "tcp") {
    const auto table = table_of([&](void* data, ULONG* size) {
      return ::GetExtendedTcpTable(data, size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    });
    return v4 ? owner_in<MIB_TCPTABLE_OWNER_PID>(table, ip, port, v4_address)
              : owner_in<MIB_TCP6TABLE_OWNER_PID>(table, ip, port, v6_address);
  }
  const auto table = table_of([&](void* data, ULONG* size) {
    return ::GetExtendedUdpTable(data, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
  });
  return v4 ? owner_in<MIB_UDPTABLE_OWNER_PID>(table, ip, port, v4_address)
            : owner_in<MIB_UDP6TABLE_OWNER_PID>(table, ip, port, v6_address);
}

// The file name of a process's program, when this user may ask.
std::string program_name(DWORD pid) {
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  wchar_t path[MAX_PATH];
  DWORD size = MAX_PATH;
  const bool named = ::QueryFullProcessImageNameW(process, 0, path, &size) != 0;
  ::CloseHandle(process);
  if (!named) return {};
  const std::wstring_view full(path, size);
  const auto slash = full.find_last_of(L"\\/");
  return text::utf8_from_wide(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

}  // namespace

std::optional<PortHolder> port_holder(std::string_view protocol, const net::IpAddress& ip, std::uint16_t port) {
  const auto pid = owning_pid(protocol, ip, port);
  if (!pid) return std::nullopt;
  std::string name = program_name(*pid);
  if (name.empty()) return std::nullopt;
  return PortHolder{*pid, std::move(name)};
}

namespace {

// One argument as the C runtime (CommandLineToArgvW's rules) splits a command line back
// into words: quotes around words with blanks, backslashes doubled only before a quote.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

bool start_detached(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return false;
  const std::wstring application = text::wide_from_utf8(program);
  std::wstring command_line = quote_argument(application);
  for (const auto& arg : args) command_line += L" " + quote_argument(text::wide_from_utf8(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // A program named by its full path is started from there and nowhere else.
  const bool full_path = application.find(L'\\') != std::wstring::npos;
  if (!::CreateProcessW(full_path ? application.c_str() : nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return true;
}

}  // namespace parlox::sys
