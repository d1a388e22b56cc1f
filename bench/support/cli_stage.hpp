#pragma once
// The command line on a data directory of its own that bookmarks our host (the host
// fixture as a child process) with its PIN, for the benchmarks that time whole
// `wevi-remote zivara <words>` processes:
//
//   wevi_bench::CliStage cli(root, HOST_FIXTURE_PATH, WEVI_REMOTE_PATH);
//   cli.run({"exec", "--host", cli.host().host_id, "--", "true"});   // in process
//   cli.start_gateway(MCP_ENDPOINT_FIXTURE_PATH);                    // then through it
//
// The data directory's ".mcp_port" names a port where nothing answers until a gateway
// runs, so the command works in process.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/host_fixture/child_host.hpp"
#include "support/peers.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

extern char** environ;

namespace wevi_bench {

class CliStage {
 public:
  CliStage(const std::filesystem::path& root, std::string host_fixture, std::string program,
           wevi_test::ChildHostOptions host_options = {})
      : host_(root, std::move(host_fixture), std::move(host_options)),
        program_(std::move(program)),
        data_(root / "cli-data"),
        home_(root / "cli-home"),
        err_(root / "cli.err") {
    std::filesystem::create_directories(data_);
    std::filesystem::permissions(data_, std::filesystem::perms::owner_all);
    std::filesystem::create_directories(home_);
    if (host_.start() == 0) {
      std::fprintf(stderr, "our host did not start: %s\n", host_.describe().c_str());
      return;
    }
    wevi_zivara::vault::save_saved_host_bookmarks(data_, {host_.bookmark()});
    wevi_test::write_file(data_ / ".mcp_port", std::to_string(wevi_test::free_port()));
    for (char** e = environ; *e; ++e) {
      const std::string_view var(*e);
      if (!var.starts_with("HOME=") && !var.starts_with("WEVI_ZIVARA_DATA_DIR=")) vars_.emplace_back(var);
    }
    vars_.push_back("HOME=" + home_.string());
    vars_.push_back("WEVI_ZIVARA_DATA_DIR=" + data_.string());
    for (auto& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
    ready_ = true;
  }
  bool ready() const { return ready_; }

  // The endpoint fixture on the same data directory; false when it never got ready.
  bool start_gateway(const std::string& endpoint_fixture) {
    wevi_test::ScopedEnv env;
    env.set("HOME", home_.string());
    env.set("WEVI_ZIVARA_DATA_DIR", data_.string());
    gateway_ = std::make_unique<wevi_test::Peer>(std::vector<std::string>{endpoint_fixture});
    if (gateway_->wait_line("listening on 127.0.0.1:")) return true;
    std::fprintf(stderr, "the endpoint fixture did not get ready: %s\n", gateway_->describe().c_str());
    return false;
  }

  // `wevi-remote zivara <words>` to its end; true when it exited with 0.
  bool run(std::vector<std::string> words) {
    words.insert(words.begin(), {program_, "zivara"});
    RunOptions options;
    options.envp = envp_.data();
    options.out = "/dev/null";
    options.err = err_.string();
    const bool ok = run_and_wait(words, options);
    if (!ok) {
      std::ifstream in(err_);
      std::fprintf(stderr, "wevi-remote failed: %s\n", std::string(std::istreambuf_iterator<char>(in), {}).c_str());
    }
    return ok;
  }

  const wevi_test::ChildHost& host() const { return host_; }
  const std::string& program() const { return program_; }
  // The command's environment, as `NAME=value` texts.
  const std::vector<std::string>& vars() const { return vars_; }

 private:
  wevi_test::ChildHost host_;
  std::string program_;
  std::filesystem::path data_, home_, err_;
  std::vector<std::string> vars_;
  std::vector<char*> envp_;
  std::unique_ptr<wevi_test::Peer> gateway_;
  bool ready_ = false;
};

}  // namespace wevi_bench
