// The few facts and actions of the operating system that commands need. system_posix.cpp
// and system_windows.cpp implement them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/endpoint.hpp"

namespace parlox::sys {

// The computer's name, or empty when it cannot be read. On Windows the DNS host name, not
// the 15-character NetBIOS name.
std::string host_name();

// The program's command-line words as UTF-8 (on Windows from the wide command line, since
// `argv` there is in the ANSI code page and loses what it cannot represent).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Makes the standard streams carry bytes as written: on Windows binary mode (JSON lines
// end in a bare line feed, and a Ctrl+Z on standard input is data) and a UTF-8 console; on
// POSIX a closed standard output makes writes fail instead of raising SIGPIPE.
void prepare_standard_streams();

// Whether standard output is a terminal that redraws a line in place (a carriage return,
// and the "erase to the end of the line" sequence). On Windows a console, with its
// processing of such sequences switched on here; a pipe or a file is not one.
bool output_redraws_in_place();

// How to name a program of the operating system so that no other file of that name is
// started instead: on Windows its full path in the system folder (the search order would
// try the working folder first); elsewhere the name itself, found on the PATH.
std::string system_program(const std::string& name);

#ifdef _WIN32
// The user's roaming application-data folder: %AppData% when it is set, else the known
// folder (FOLDERID_RoamingAppData). Empty when neither can be read.
std::filesystem::path roaming_app_data();
#endif

// A process that holds a port: its id and its program's name ("sunshine", "parlox.exe").
struct PortHolder {
  std::uint64_t pid = 0;
  std::string name;
};

// Who holds `port` of `protocol` ("tcp": a listener; "udp": a bound socket) on `ip`, or on
// every address of its family; nothing when the system does not say, or not to this user
// (another user's processes stay unnamed).
std::optional<PortHolder> port_holder(std::string_view protocol, const net::IpAddress& ip, std::uint16_t port);

// This process's id.
std::uint64_t process_id();

// Starts `program` with `args` (a bare name is found on the PATH; never through a shell)
// and does not wait for it. False when it could not be started.
bool start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace parlox::sys
