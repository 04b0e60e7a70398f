// The Windows side of the platform seams, on real files, processes and sockets.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <openssl/ssl.h>
#include <sstream>
#include <thread>

#include "appupdate/platform.hpp"
#include "base/files.hpp"
#include "base/net/interfaces.hpp"
#include "base/proxy.hpp"
#include "base/system.hpp"
#include "base/text_windows.hpp"
#include "base/tls_roots.hpp"
#include "base/udp_buffers.hpp"
#include "support/temp_dir.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own under the temporary folder, its name not representable in any ANSI
// code page, removed with what it holds.
class NonAsciiDir {
 public:
  NonAsciiDir() {
    path_ = fs::temp_directory_path() /
            files::path_from_utf8("parlox-ünï-✔-" + std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::GetTickCount64()));
    fs::create_directories(path_);
  }
  ~NonAsciiDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Text, Utf8AndWideRoundTrip) {
  const std::string utf8 = "✔ … ↔ ü 😀";
  const std::wstring wide = text::wide_from_utf8(utf8);
  EXPECT_EQ(wide, L"\u2714 \u2026 \u2194 \u00fc \U0001F600");
  EXPECT_EQ(text::utf8_from_wide(wide), utf8);
  EXPECT_EQ(files::utf8_string(files::path_from_utf8(utf8)), utf8);
}

TEST(Files, NonAsciiPathsWriteReadAndRemove) {
  NonAsciiDir dir;
  const fs::path nested = dir.path() / files::path_from_utf8("parlox-ß") / "deeper";
  ASSERT_TRUE(files::make_dirs(nested, 0700));
  ASSERT_TRUE(files::make_dirs(nested, 0700)) << "an existing folder is no failure";
  const fs::path file = nested / files::path_from_utf8("account-é.json");
  ASSERT_TRUE(files::write_file(file, "{\n  \"a\": 1\n}\n", 0600));
  // Bytes as written: no CRLF translation.
  EXPECT_EQ(read(file), "{\n  \"a\": 1\n}\n");
  auto back = files::read_file(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "{\n  \"a\": 1\n}\n");
  ASSERT_TRUE(files::write_file(file, "x", 0600)) << "an existing file is truncated";
  EXPECT_EQ(*files::read_file(file), "x");
  ASSERT_TRUE(files::remove_file(file));

  auto missing = files::read_file(file);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::is_not_found(missing.error()));
  // The message names the path in UTF-8.
  EXPECT_NE(missing.error().message().find("account-é.json"), std::string::npos) << missing.error().message();
  EXPECT_TRUE(files::is_not_found(files::remove_file(file).error()));
}

TEST(Files, MakeDirsRefusesAFileInTheWay) {
  NonAsciiDir dir;
  const fs::path file = dir.path() / "plain";
  ASSERT_TRUE(files::write_file(file, "", 0600));
  EXPECT_FALSE(files::make_dirs(file / "below", 0700));
}

TEST(Rename, ReplacesAnExistingTarget) {
  NonAsciiDir dir;
  const fs::path from = dir.path() / files::path_from_utf8("parlox-new-ü.exe");
  const fs::path to = dir.path() / files::path_from_utf8("parlox-ü.exe");
  std::ofstream(from, std::ios::binary) << "new";
  std::ofstream(to, std::ios::binary) << "old";
  ASSERT_TRUE(appupdate::platform::rename_replacing(from, to));
  EXPECT_EQ(read(to), "new");
  EXPECT_FALSE(fs::exists(from));

  auto missing = appupdate::platform::rename_replacing(from, to);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::is_not_found(missing.error())) << missing.error().message();
  EXPECT_NE(missing.error().message().find("parlox-new-ü.exe"), std::string::npos) << missing.error().message();
}

// The self-update moves the executable that is running aside and puts the new one in its
// place: Windows refuses to delete or overwrite a running image, but lets it be renamed.
TEST(Rename, MovesARunningExecutableAsideAndTheNewOneIn) {
  NonAsciiDir dir;
  const fs::path exe = dir.path() / files::path_from_utf8("parlox-ü.exe");
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  fs::copy_file(fs::path(self), exe);

  // The copy runs the one test below, which sleeps while its image is renamed.
  std::wstring command = L"\"" + exe.wstring() + L"\" --gtest_filter=Rename.SleepWhenAsked";
  SetEnvironmentVariableW(L"PARLOX_TEST_SLEEP", L"1");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &child));
  SetEnvironmentVariableW(L"PARLOX_TEST_SLEEP", nullptr);
  std::this_thread::sleep_for(300ms);  // the image is mapped once the child runs

  const fs::path old = fs::path(exe).concat(L".old");
  const fs::path fresh = fs::path(exe).concat(L".new");
  std::ofstream(fresh, std::ios::binary) << "MZ new";
  EXPECT_TRUE(appupdate::platform::rename_replacing(exe, old));
  EXPECT_TRUE(appupdate::platform::rename_replacing(fresh, exe));
  EXPECT_EQ(read(exe), "MZ new");

  ::TerminateProcess(child.hProcess, 0);
  ::WaitForSingleObject(child.hProcess, 5000);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
}

// The child of the test above: sleeps while its image is renamed under it.
TEST(Rename, SleepWhenAsked) {
  if (std::getenv("PARLOX_TEST_SLEEP") != nullptr) std::this_thread::sleep_for(20s);
}

TEST(System, HostNameAndTheSystemFolder) {
  EXPECT_FALSE(sys::host_name().empty());
  const std::string rundll32 = sys::system_program("rundll32.exe");
  wchar_t dir[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(dir, MAX_PATH), 0u);
  EXPECT_EQ(rundll32, text::utf8_from_wide(dir) + "\\rundll32.exe");
  EXPECT_TRUE(fs::exists(files::path_from_utf8(rundll32)));
}

// A program named by its full path is started from there, whatever lies in the working
// folder under the same name.
TEST(System, StartDetachedRunsTheNamedProgramOnly) {
  NonAsciiDir dir;
  const fs::path marker = dir.path() / "ran";
  // Not a program: had it been picked, nothing would have started.
  std::ofstream(dir.path() / "cmd.exe", std::ios::binary) << "not a program";
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // cmd.exe from the system folder writes the marker; the decoy in the working folder
  // would not.
  const std::string cmd = sys::system_program("cmd.exe");
  ASSERT_TRUE(sys::start_detached(cmd, {"/c", "echo ok>" + files::utf8_string(marker)}));
  fs::current_path(before);
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(sys::start_detached(files::utf8_string(dir.path() / "missing.exe"), {}));
}

// What holds a port, from the system's TCP and UDP tables: this process, by its program's
// name; a port nobody holds, nobody.
TEST(System, PortHolderNamesTheProcessThatListens) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context loop;
  ip::tcp::acceptor listener(loop, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::udp::socket bound(loop, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto loopback = net::IpAddress::v4({127, 0, 0, 1});
  const auto tcp = sys::port_holder("tcp", loopback, listener.local_endpoint().port());
  const auto udp = sys::port_holder("udp", loopback, bound.local_endpoint().port());
  // Wine's tables carry the ports but no owning process: then nobody is named, rather than
  // the wrong program.
  const bool wine = ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  for (const auto& holder : {tcp, udp}) {
    if (wine) {
      EXPECT_FALSE(holder);
      continue;
    }
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, ::GetCurrentProcessId());
    EXPECT_EQ(holder->name, "windows_platform_test.exe");
  }
  if (wine) std::cout << "under Wine: its port tables name no process, so none is named here\n";
  const auto port = listener.local_endpoint().port();
  listener.close();
  EXPECT_FALSE(sys::port_holder("tcp", loopback, port));
}

TEST(Tls, TheCertificateStoreRootsReachOpenSsl) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(context, nullptr);
  ASSERT_TRUE(net::add_system_roots(context));
  const int count = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context)));
  EXPECT_GT(count, 0) << "the ROOT store gave no certificate";
  SSL_CTX_free(context);
}

// Wine's own export: the user's proxy setting below is written only there, never on a
// machine where it is someone's.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The user's static proxy and bypass list, as the system's proxy dialog stores them (the
// "DefaultConnectionSettings" record: a header, then each text with its length before it).
class UserProxySetting {
 public:
  UserProxySetting(const std::string& proxy, const std::string& bypass) {
    std::string record;
    const auto word = [&record](DWORD value) { record.append(reinterpret_cast<const char*>(&value), sizeof value); };
    word(0x46);  // the record's version
    word(0);
    word(0x2 | 0x1);  // a static proxy, direct for the bypassed
    word(static_cast<DWORD>(proxy.size()));
    record += proxy;
    word(static_cast<DWORD>(bypass.size()));
    record += bypass;
    word(0);  // no automatic configuration script
    for (int i = 0; i < 8; ++i) word(0);
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr);
    ::RegSetValueExW(key_, kValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(record.data()),
                     static_cast<DWORD>(record.size()));
  }
  ~UserProxySetting() {
    ::RegDeleteValueW(key_, kValue);
    ::RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
  static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
  HKEY key_ = nullptr;
};

TEST(Proxy, TheUsersSettingAppliesWhenTheEnvironmentNamesNone) {
  if (!under_wine()) GTEST_SKIP() << "writes the user's proxy setting: under Wine only";
  // Windows' variable names know no case: one of each clears both spellings.
  testing::ScopedEnv https("HTTPS_PROXY", ""), http("HTTP_PROXY", ""), all("ALL_PROXY", ""), none("NO_PROXY", "");
  const UserProxySetting setting("http=web.corp:3128;https=tls.corp:8443", "*.corp.example;<local>");
  const auto choice = [](const net::ProxyConfig& config, net::ProxyScheme scheme, const char* host) -> std::string {
    const auto proxy = net::proxy_for(config, scheme, host, "443");
    if (!proxy) return proxy.error().message();
    return *proxy ? (*proxy)->name() : "direct";
  };
  const net::ProxyConfig user = net::system_proxy_config();
  EXPECT_EQ(choice(user, net::ProxyScheme::https, "api.example"), "tls.corp:8443");
  EXPECT_EQ(choice(user, net::ProxyScheme::http, "api.example"), "web.corp:3128");
  EXPECT_EQ(choice(user, net::ProxyScheme::https, "api.corp.example"), "direct");
  EXPECT_EQ(choice(user, net::ProxyScheme::https, "intranet"), "direct");

  testing::ScopedEnv chosen("HTTPS_PROXY", "env.proxy:3128");
  const net::ProxyConfig environment = net::system_proxy_config();
  EXPECT_EQ(choice(environment, net::ProxyScheme::https, "api.corp.example"), "env.proxy:3128");
  EXPECT_EQ(choice(environment, net::ProxyScheme::http, "api.example"), "direct");
}

TEST(Interfaces, ListsTheLoopbackAdapter) {
  bool loopback = false;
  for (const auto& i : net::interface_addresses()) loopback |= i.loopback;
  EXPECT_TRUE(loopback);
}

// One socket serves every peer: a datagram it sent to a port where nothing listens must
// not make its next receive fail (Windows reports the ICMP answer as WSAECONNRESET).
TEST(Udp, AnUnreachablePeerDoesNotEndTheReceives) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context loop;
  ip::udp::socket socket(loop, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ignore_unreachable_reports(socket);
  ip::udp::socket closed(loop, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto nowhere = closed.local_endpoint();
  closed.close();
  ip::udp::socket peer(loop, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));

  socket.send_to(boost::asio::buffer("ping", 4), nowhere);
  std::this_thread::sleep_for(100ms);
  peer.send_to(boost::asio::buffer("hello", 5), socket.local_endpoint());
  char buf[16];
  ip::udp::endpoint from;
  boost::system::error_code ec;
  const size_t n = socket.receive_from(boost::asio::buffer(buf), from, 0, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buf, n), "hello");
  EXPECT_EQ(from, peer.local_endpoint());
}

}  // namespace
}  // namespace parlox
