/*
 * Carries each message from a line of standard input to a reply on standard output, one at a time:
 * block_on holds the thread until the gateway or the engine has answered, so replies keep the
 * order of the input. run() reads, checks and parses, route() picks the destination, and forward()
 * falls back to handle_in_process() when no gateway can be reached. The known gateway, its session
 * id and the engine last from message to message. A false from route() travels up as exit status
 * 1.
 */
#include "app/mcp/stdio_loop.hpp"

#include <unistd.h>

#include <cstdio>

#include "app/mcp/block_on.hpp"
#include "app/mcp/cli_dispatcher.hpp"
#include "app/mcp/loopback_http.hpp"
#include "app/mcp/stdio_protocol.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/file_watch.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

namespace mc = wevi_zivara::mcp_core;
namespace uni = wevi_proto::unicode;
using nlohmann::json;

// `bytes` cut down in place to `kept`, a view into it.
void trim_to(std::string& bytes, std::string_view kept) {
  // The offset must be taken before the string changes, since `kept` points into it. For "  {} \n"
  // the start is 2 and the kept size 2: the resize leaves "  {}", the erase "{}".
  const auto start = static_cast<std::size_t>(kept.data() - bytes.data());
  bytes.resize(start + kept.size());
  bytes.erase(0, start);
}

// One message that passed the pre-checks and parsed.
struct StdioMessage {
  std::string bytes;  // the trimmed line, byte for byte
  json request_id;
  bool no_id = true;
};

// Keeps references to the three constructor arguments, so they must outlive it; run_stdio_loop
// makes one for a single run.
class StdioLoop {
 public:
  StdioLoop(const std::filesystem::path& data_dir, const asio::any_io_executor& ex, const StdioLoopSetup& setup)
      : data_dir_(data_dir), ex_(ex), setup_(setup) {}
  // The engine's sessions close while the runtime still runs.
  ~StdioLoop() { embedded_cli::backend::close_engine_sessions(engine_); }
  // A copy would share the engine, and each destructor would close its sessions.
  StdioLoop(const StdioLoop&) = delete;
  StdioLoop& operator=(const StdioLoop&) = delete;

  int run() {
    probe();
    StdioLineReader reader(STDIN_FILENO);
    for (;;) {
      auto line = reader.next();
      if (!line) return 0;
      // A complete line that is not UTF-8 fails closed like one that is not JSON: ending
      // with 0 would report a corrupted stream as a clean end of input.
      if (line->complete && !uni::is_valid_utf8(line->bytes)) return fail_closed();
      const std::string_view message = uni::trim_white_space(line->bytes);
      // An incomplete line goes on even when what was kept of it is blank, so that the pre-check
      // rejects it as too large.
      if (message.empty() && line->complete) continue;
      if (const auto rejected = precheck_stdio_message(message, line->complete)) {
        write_stdio_line(stdio_rejection_line(*rejected));
        continue;
      }
      StdioMessage m;
      // The last use of `message`: it points into the line, which is cut and moved away here.
      trim_to(line->bytes, message);
      m.bytes = std::move(line->bytes);
      // Parsed for validity and the id only; the original bytes are what travels on.
      const json request = json::parse(m.bytes, nullptr, false);
      if (request.is_discarded()) return fail_closed();
      // An explicit "id": null counts as an id and gets error replies. An array or a plain value
      // leaves no_id true, so write_stdio_error stays silent for it.
      if (request.is_object())
        if (const auto id = request.find("id"); id != request.end()) {
          m.no_id = false;
          m.request_id = *id;
        }
      if (!route(std::move(m))) return 1;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Gateway = std::pair<std::uint16_t, std::string>;
  using Exchange = std::expected<LoopbackHttpAnswer, LoopbackHttpFailure>;

  // Uses standard error because standard output is reserved for JSON-RPC. The length is passed
  // along since a string_view need not end in a zero byte.
  int fail_closed() const {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(setup_.fatal_parse_text.size()), setup_.fatal_parse_text.data());
    std::fflush(stderr);
    return 1;
  }

  void probe() {
    endpoint_ = block_on(ex_, embedded_cli::backend::probe_live_gui_mcp(data_dir_, setup_.probe_limit));
    // Stamped after the probe, found or not, so the 2 s pause in route() counts from its end.
    last_probe_ = Clock::now();
  }

  // False when the process must end with status 1.
  bool route(StdioMessage m) {
    if (!endpoint_ && Clock::now() - last_probe_ >= std::chrono::seconds(2)) probe();
    if (endpoint_) return forward(std::move(m));
    return handle_in_process(std::move(m));
  }

  Exchange post(const Gateway& gateway, const std::optional<std::string>& session_id, const std::string& body) {
    return block_on(ex_, post_to_gateway(gateway.first, gateway.second, session_id, body));
  }

  // Resends only after a connection failure, when the request never left this process. After a
  // later failure, such as a timeout, the gateway may have run the call, so the client gets an
  // error and no second attempt is made.
  bool forward(StdioMessage m) {
    auto answer = post(*endpoint_, session_id_, m.bytes);
    if (answer) {
      // An answer without the header leaves the earlier id in place.
      if (auto id = gateway_session_id(*answer)) session_id_ = std::move(id);
      write_gateway_answer(*answer, m);
      return true;
    }
    if (answer.error().connect_failed) {
      probe();
      if (!endpoint_) return handle_in_process(std::move(m));
      // Once more, without the session id; the answer's is not recorded.
      auto retried = post(*endpoint_, std::nullopt, m.bytes);
      if (retried) {
        write_gateway_answer(*retried, m);
        return true;
      }
      if (retried.error().connect_failed) {
        // The probe has just run, so messages stay in this process for at least 2 s before route()
        // looks again.
        endpoint_.reset();
        return handle_in_process(std::move(m));
      }
      // Lets the error line below report the second attempt's failure, not the first's.
      answer = std::move(retried);
    }
    write_stdio_error(m.no_id, m.request_id, "EXECUTION_FAILED", "GUI MCP request failed: " + answer.error().text);
    return true;
  }

  // A 202 or an empty success body yields no output line. Trimming a success body removes its
  // closing line feed, since write_stdio_line adds one. For other statuses the body is dropped and
  // the status alone picks the error.
  static void write_gateway_answer(const LoopbackHttpAnswer& answer, const StdioMessage& m) {
    if (answer.status == 202) return;
    if (answer.status >= 200 && answer.status <= 299) {
      const std::string_view body = uni::trim_white_space(answer.body);
      if (!body.empty()) write_stdio_line(body);
    } else if (answer.status == 503) {
      write_stdio_error(m.no_id, m.request_id, "MCP_GATEWAY_DISABLED",
                        "MCP gateway is disabled in Wevi Zivara settings");
    } else if (answer.status == 401 || answer.status == 403) {
      write_stdio_error(m.no_id, m.request_id, "AUTH_FAILED",
                        "GUI MCP gateway rejected bearer token or request headers");
    } else {
      write_stdio_error(m.no_id, m.request_id, "EXECUTION_FAILED",
                        "GUI MCP gateway returned HTTP " + std::to_string(answer.status));
    }
  }

  // False when the process must end with status 1.
  bool handle_in_process(StdioMessage m) {
    // The policy is read for every message; the watch skips the read while the file is
    // provably as it was.
    if (policy_watch_.changed())
      gateway_enabled_ = wevi_zivara::vault::load_mcp_local_policy(data_dir_).gateway_enabled;
    if (!gateway_enabled_) {
      write_stdio_error(m.no_id, m.request_id, "MCP_GATEWAY_DISABLED",
                        "local MCP gateway is disabled in Wevi Zivara settings");
      return true;
    }
    // Created after the policy check, so a disabled gateway builds no host. Once made it is kept,
    // even if a later probe finds a gateway.
    if (!engine_) engine_ = mc::McpAdapterEngine::create(setup_.make_host());
    auto reply = block_on(ex_, engine_->handle_raw_jsonrpc_bytes(std::move(m.bytes)));
    if (reply) {
      // A successful reply can be empty, and then nothing is written. The replace handler
      // substitutes invalid UTF-8, where dump() would otherwise throw.
      if (*reply) write_stdio_line(reply->value().dump(-1, ' ', false, json::error_handler_t::replace));
      return true;
    }
    if (reply.error().code == "SESSION_LOST") return false;
    // Written even for a message without an id; request_id is then still null.
    write_stdio_line(stdio_engine_error_line(m.request_id, reply.error()));
    return true;
  }

  const std::filesystem::path& data_dir_;
  const asio::any_io_executor& ex_;
  const StdioLoopSetup& setup_;
  std::shared_ptr<mc::McpAdapterEngine> engine_;
  std::optional<Gateway> endpoint_;
  Clock::time_point last_probe_;
  std::optional<std::string> session_id_;
  // Built from data_dir_, so it must stay declared after it.
  mc::FileChangeWatch policy_watch_{data_dir_ / wevi_zivara::vault::kMcpPolicyFileName};
  bool gateway_enabled_ = true;
};

}  // namespace

int run_stdio_loop(const std::filesystem::path& data_dir, const asio::any_io_executor& ex,
                   const StdioLoopSetup& setup) {
  // The temporary is destroyed before the caller gets the status, so the sessions are closed even
  // if the caller then ends the process at once.
  return StdioLoop(data_dir, ex, setup).run();
}

}  // namespace wevi_zivara_app_lib::mcp
