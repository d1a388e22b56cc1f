#include "app/mcp/stdio_loop.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/mcp/block_on.hpp"
#include "app/mcp/stdio_protocol.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

namespace mc = wevi_zivara::mcp_core;
namespace uni = wevi_proto::unicode;
using nlohmann::json;

// One message that passed the pre-checks and parsed.
struct StdioMessage {
  std::string bytes;  // the trimmed line, byte for byte
  json request_id;
  bool no_id = true;
};

class StdioLoop {
 public:
  StdioLoop(const std::filesystem::path& data_dir, const asio::any_io_executor& ex, const StdioLoopSpec& spec)
      : data_dir_(data_dir), ex_(ex), spec_(spec) {}
  // The engine's sessions close while the runtime still runs.
  ~StdioLoop() {
    if (engine_)
      for (const auto& client : engine_->backend_host()->list_connected_clients()) client->disconnect();
  }
  StdioLoop(const StdioLoop&) = delete;
  StdioLoop& operator=(const StdioLoop&) = delete;

  int run() {
    StdioLineReader reader(STDIN_FILENO);
    for (;;) {
      auto line = reader.next();
      if (!line) return 0;
      if (line->complete && !uni::is_valid_utf8(line->bytes)) return 0;
      const std::string_view message = uni::trim_white_space(line->bytes);
      if (message.empty() && line->complete) continue;
      if (const auto rejected = precheck_stdio_message(message, line->complete)) {
        write_stdio_line(stdio_rejection_line(*rejected));
        continue;
      }
      StdioMessage m;
      m.bytes.assign(message);
      const json request = json::parse(m.bytes, nullptr, false);
      if (request.is_discarded()) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(spec_.fatal_parse_text.size()), spec_.fatal_parse_text.data());
        std::fflush(stderr);
        return 1;
      }
      if (request.is_object())
        if (const auto id = request.find("id"); id != request.end()) {
          m.no_id = false;
          m.request_id = *id;
        }
      if (!handle_in_process(std::move(m))) return 1;
    }
  }

 private:
  // False when the process must end with status 1.
  bool handle_in_process(StdioMessage m) {
    if (!wevi_zivara::vault::load_mcp_local_policy(data_dir_).gateway_enabled) {
      write_stdio_error(m.no_id, m.request_id, "MCP_GATEWAY_DISABLED",
                        "local MCP gateway is disabled in Wevi Zivara settings");
      return true;
    }
    if (!engine_) engine_ = mc::McpAdapterEngine::create(spec_.make_host());
    auto reply = block_on(ex_, engine_->handle_raw_jsonrpc_bytes(std::move(m.bytes)));
    if (reply) {
      if (*reply) write_stdio_line(reply->value().dump(-1, ' ', false, json::error_handler_t::replace));
      return true;
    }
    if (reply.error().code == "SESSION_LOST") return false;
    write_stdio_line(stdio_engine_error_line(m.request_id, reply.error()));
    return true;
  }

  const std::filesystem::path& data_dir_;
  const asio::any_io_executor& ex_;
  const StdioLoopSpec& spec_;
  std::shared_ptr<mc::McpAdapterEngine> engine_;
};

}  // namespace

int run_stdio_loop(const std::filesystem::path& data_dir, const asio::any_io_executor& ex, const StdioLoopSpec& spec) {
  return StdioLoop(data_dir, ex, spec).run();
}

}  // namespace wevi_zivara_app_lib::mcp
