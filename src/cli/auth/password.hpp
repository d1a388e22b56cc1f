#pragma once
// One secret line read from a descriptor. On a terminal its echo is off while the line is
// typed (the final line feed still shows) and put back on every path: after the line,
// after a read failure, and when SIGINT, SIGTERM, SIGHUP or SIGQUIT end the process at
// the prompt.

#include <expected>
#include <string>

namespace wevi_cli::auth {

// The line without its line end ("\n" or "\r\n"); empty at the end of input. Every buffer
// that held it is overwritten with zero bytes before it is freed. Error: the system's text.
std::expected<std::string, std::string> read_secret_line(int fd);

}  // namespace wevi_cli::auth
