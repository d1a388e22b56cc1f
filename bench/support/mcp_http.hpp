#pragma once
// One MCP `tools/call` as the benchmarks send it: the JSON-RPC request, the check of its
// reply, one POST per fresh connection to a loopback MCP HTTP server, and the port of
// such a server started as a peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/peers.hpp"

namespace wevi_bench {

inline std::string mcp_tool_call(int id, const std::string& tool,
                                 const nlohmann::json& arguments = nlohmann::json::object()) {
  return nlohmann::json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// A reply line of this id with a result.
inline bool mcp_answered(const std::optional<std::string>& line, int id) {
  if (!line) return false;
  const nlohmann::json reply = nlohmann::json::parse(*line, nullptr, false);
  return reply.is_object() && reply.value("id", -1) == id && reply.contains("result");
}

// One POST of `body` to "/mcp" on 127.0.0.1:`port` on a fresh connection, read to the
// server's close: the reply's body when its status is 200, else none.
inline std::optional<std::string> mcp_post_once(std::uint16_t port, const std::string& token, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t done = 0; ok && done < request.size();) {
    const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  std::string answer;
  char chunk[16384];
  for (ssize_t n; ok && (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = answer.find("\r\n\r\n");
  if (!ok || !answer.starts_with("HTTP/1.1 200") || end == std::string::npos) return std::nullopt;
  return answer.substr(end + 4);
}

// A loopback MCP server started as a peer: its port from its ready line
// "listening on 127.0.0.1:<port>", 0 (its output on stderr) on failure.
inline std::uint16_t mcp_started_port(wevi_test::Peer& peer) {
  const auto line = peer.wait_line("listening on 127.0.0.1:");
  if (!line) std::fprintf(stderr, "%s\n", peer.describe().c_str());
  return line ? static_cast<std::uint16_t>(std::stoi(*line)) : 0;
}

}  // namespace wevi_bench
