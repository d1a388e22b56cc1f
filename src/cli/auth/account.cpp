// The status report and sign-out: local files only, no request to the cloud.
#include <nlohmann/json.hpp>

#include "cli/auth/flows.hpp"
#include "cli/runner/steps.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_cli::auth::detail {

namespace fs = std::filesystem;
namespace cloud = wevi_zivara::cloud;
using runner::print_line;

int report_status(AuthContext& ctx, bool json) {
  const auto session = cloud::load_cloud_session(ctx.data_dir);
  const auto agent = find_sibling_agent_binary(ctx.agent_search);
  if (json) {
    nlohmann::json report = {
        {"agent_installed", agent.has_value()},
        {"controller_data_dir", ctx.data_dir.string()},
        {"controller_email", session ? nlohmann::json(session->lease.email) : nlohmann::json()},
        {"controller_signed_in", session.has_value()},
        {"controller_user_id", session ? nlohmann::json(session->lease.user_id) : nlohmann::json()},
        {"ok", true},
    };
    print_line(ctx.out, runner::compact_json(report));
    return 0;
  }
  print_line(ctx.out, session ? "Controller CLI : Signed in as " + runner::display_text(session->lease.email) + " (" +
                                    runner::display_text(session->cloud_base_url) + ")"
                              : std::string("Controller CLI : Not signed in (run 'wevi-remote login')"));
  if (agent) {
    std::string ignored;
    (void)run_agent_program(*agent, {"status"}, ignored);
  }
  return 0;
}

int sign_out(AuthContext& ctx, const args::auth::Logout& logout) {
  cloud::clear_cloud_session(ctx.data_dir);
  std::error_code ec;
  fs::remove(ctx.data_dir / "account.json", ec);
  if (!logout.controller_only) {
    std::vector<fs::path> agent_dirs{ctx.settings.system_agent_dir};
    // Without a home directory there is no per-user agent folder to look at.
    if (const auto home = ctx.env("HOME")) agent_dirs.push_back(fs::path(*home) / kAgentHomeConfigDir);
    for (const auto& dir : agent_dirs)
      if (fs::is_regular_file(dir / cloud::kCloudSessionFileName, ec)) cloud::clear_cloud_session(dir);
  }
  print_line(ctx.out, logout.json ? std::string(R"({"ok":true,"signed_out":true})")
                                  : std::string("Signed out local Wevi CLI session."));
  return 0;
}

}  // namespace wevi_cli::auth::detail
