// The engine over a test host whose clients are real clients of our host session server
// (the host tests' fake backend), its tools called through the raw JSON-RPC front.
#pragma once

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"

namespace wevi_test::mcp_core {

// A node of a scripted accessibility tree; the top level (depth 1) is clickable.
inline wevi_proto::UiNodeSummary ui_node(std::string id, std::string role, std::string title, std::string value,
                                         wevi_proto::UiBounds bounds, std::uint8_t depth = 1) {
  wevi_proto::UiNodeSummary n;
  n.id = std::move(id);
  n.role = std::move(role);
  n.title = std::move(title);
  n.value = std::move(value);
  n.bounds = bounds;
  n.enabled = true;
  n.clickable = depth == 1;
  n.depth = depth;
  return n;
}

class ToolsFixture : public wevi_test::client::ClientFixture {
 protected:
  void TearDown() override {
    for (const auto& c : host->list_connected_clients()) c->disconnect();
    ClientFixture::TearDown();
  }
  // A new session with the fake backend's PIN, known to the test host.
  mc::ClientHandle live() {
    auto c = connect(*backend_->pin);
    EXPECT_TRUE(c) << c.error();
    if (c) host->add_client(*c);
    return c ? *c : nullptr;
  }
  nlohmann::json call(const std::string& name, nlohmann::json arguments) {
    const nlohmann::json message{
        {"id", 1}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", arguments}}}};
    auto r = runtime_.run(engine->handle_raw_jsonrpc_bytes(message.dump()));
    EXPECT_TRUE(r && *r);
    return r && *r ? (**r).at("result") : nlohmann::json();
  }
  nlohmann::json ok(const std::string& name, nlohmann::json arguments) {
    const nlohmann::json r = call(name, arguments);
    EXPECT_EQ(r.at("isError"), false) << name << " " << arguments.dump() << ": " << r.dump();
    return r.at("structuredContent");
  }
  nlohmann::json error_of(const std::string& name, nlohmann::json arguments) {
    const nlohmann::json r = call(name, arguments);
    EXPECT_EQ(r.at("isError"), true) << name << " " << arguments.dump() << ": " << r.dump();
    return r.at("structuredContent").at("error");
  }
  // A refusal that is not retryable.
  static nlohmann::json refusal(const std::string& code, const std::string& message, bool dirty = false) {
    return nlohmann::json{{"code", code}, {"dirty", dirty}, {"message", message}, {"retryable", false}};
  }
  // The refusal of arguments the tool's schema does not accept.
  static nlohmann::json schema_refusal(const std::string& field, const std::string& message) {
    nlohmann::json r = refusal("INVALID_ARGUMENT", message);
    r["details"] = {{"field", field}};
    return r;
  }

  TempDir dir;
  std::shared_ptr<TestHost> host = std::make_shared<TestHost>(dir.path());
  std::shared_ptr<mc::McpAdapterEngine> engine = mc::McpAdapterEngine::create(host);
};

}  // namespace wevi_test::mcp_core
