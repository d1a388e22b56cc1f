// The sign-in's two costs against named peers in the same run:
//  (a) drawing the terminal QR code of a 220-byte pairing link: our encoder and drawing
//      against libqrencode (QRcode_encodeString8bit, level L) followed by the same drawing;
//  (b) `wevi-remote login --token <t> --json`, the whole process from spawn to exit,
//      against `curl -s -X POST` of the same body, both to the test cloud on 127.0.0.1.
// Sides alternate batch by batch (run by run for the processes) so both meet the same
// load; warm-ups are left out; medians. Prints "ratio qr_render_vs_libqrencode <x>" and
// "ratio cli_enroll_vs_curl_post <x>", and beside them the number of shared objects the
// enrolment process maps.
#include <qrencode.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/auth/qr/qr.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mapped_objects.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Milliseconds of `once`, none when it failed.
std::optional<double> timed(const std::function<bool()>& once) {
  const auto t0 = Clock::now();
  if (!once()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Medians {
  double ours, peer;
};

std::optional<Medians> alternate(int warm_ups, int runs, const std::function<bool()>& ours,
                                 const std::function<bool()>& peer) {
  std::vector<double> a, b;
  for (int i = 0; i < warm_ups + runs; ++i) {
    const auto x = timed(ours);
    const auto y = timed(peer);
    if (!x || !y) return std::nullopt;
    if (i < warm_ups) continue;
    a.push_back(*x);
    b.push_back(*y);
  }
  return Medians{median(a), median(b)};
}

std::optional<std::string> report(const char* name, const char* ours, const char* peer, const std::optional<Medians>& m,
                                  const char* unit) {
  if (!m) {
    std::printf("%s: a run failed or a peer did not start, left out\n", name);
    return std::nullopt;
  }
  std::printf("%s: %s %.4f %s, %s %.4f %s (medians)\n", name, ours, m->ours, unit, peer, m->peer, unit);
  char line[128];
  std::snprintf(line, sizeof line, "ratio %s %.2f", name, m->peer / m->ours);
  return line;
}

// (a) One batch of drawings, so that a batch lasts long enough to time.
constexpr int kDrawingsPerBatch = 200;

std::string pairing_link_of(std::size_t bytes) {
  std::string link =
      "weviremote://qrlogin?v=1&id=qr-5f2a&n=0123456789abcdef0123456789abcdef&dev=wcremote-0123456789ab&name=bench"
      "&os=linux&pk=" +
      std::string(64, 'c') + "&lan=&cid=qr-5f2a&cloud=";
  while (link.size() < bytes) link += 'x';
  link.resize(bytes);
  return link;
}

std::size_t g_sink = 0;

bool ours_batch(const std::string& link) {
  for (int i = 0; i < kDrawingsPerBatch; ++i) {
    const auto drawing = wevi_cli::auth::render_cli_qr_half_blocks(link);
    if (!drawing) return false;
    g_sink += drawing->size();
  }
  return true;
}

bool libqrencode_batch(const std::string& link) {
  for (int i = 0; i < kDrawingsPerBatch; ++i) {
    QRcode* code = QRcode_encodeString8bit(link.c_str(), 0, QR_ECLEVEL_L);
    if (!code) return false;
    std::vector<std::uint8_t> dark(static_cast<std::size_t>(code->width) * code->width);
    for (std::size_t j = 0; j < dark.size(); ++j) dark[j] = code->data[j] & 1;
    const auto drawing = wevi_cli::auth::draw_qr_half_blocks(dark, code->width);
    QRcode_free(code);
    g_sink += drawing.size();
  }
  return true;
}

// (b) A private HOME and data directory, an ordinary desktop user, no proxy.
class SignInEnv {
 public:
  explicit SignInEnv(const fs::path& root) {
    fs::create_directories(root / "home");
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      const auto name = v.substr(0, v.find('='));
      static const std::vector<std::string> dropped = {
          "HOME",        "WEVI_ZIVARA_DATA_DIR", "USER",        "DISPLAY",   "SUDO_USER", "http_proxy",
          "https_proxy", "HTTP_PROXY",           "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
      if (std::ranges::find(dropped, name) == dropped.end()) vars_.push_back(v);
    }
    vars_.push_back("HOME=" + (root / "home").string());
    vars_.push_back("WEVI_ZIVARA_DATA_DIR=" + (root / "data").string());
    vars_.push_back("USER=bench");
    vars_.push_back("DISPLAY=:91");
    for (auto& v : vars_) envp_.push_back(v.data());
    envp_.push_back(nullptr);
  }
  char** envp() { return envp_.data(); }

 private:
  std::vector<std::string> vars_;
  std::vector<char*> envp_;
};

}  // namespace

int main() {
  std::vector<std::string> ratios;

  const std::string link = pairing_link_of(220);
  const auto a = alternate(5, 41, [&] { return ours_batch(link); }, [&] { return libqrencode_batch(link); });
  if (auto line = report("qr_render_vs_libqrencode", "render_cli_qr_half_blocks", "libqrencode + drawing", a,
                         "ms per 200 drawings"))
    ratios.push_back(*line);

  wevi_test::TempDir root;
  wevi_test::CloudFixture cloud;
  std::optional<Medians> b;
  if (cloud.started()) {
    auto lease = cloud.sign_lease(std::string(64, 'a'), "bench-user");
    const nlohmann::json login = {
        {"user_id", "bench-user"}, {"email", "bench@example.test"}, {"display_name", "Bench"}, {"avatar", ""},
        {"access_token", "at-b"},  {"refresh_token", "rt-b"},       {"lease", lease}};
    cloud.reply("/v1/mesh/devices/enroll-redeem", {{"method", "POST"}, {"json", {{"login", login}}}});
    SignInEnv env(root.path());
    wevi_bench::RunOptions quiet{.envp = env.envp(), .out = root.file("out"), .err = root.file("err")};
    const std::vector<std::string> cli = {WEVI_REMOTE_PATH, "login",       "--token",       "wvenr_bench",
                                          "--json",         "--cloud-url", cloud.base_url()};
    // The first run makes the device id and key; its request is the body curl sends.
    if (wevi_bench::run_and_wait(cli, quiet)) {
      const auto sent = cloud.requests_for("/v1/mesh/devices/enroll-redeem");
      cloud.script({{"cmd", "log"}, {"requests", false}});
      if (!sent.empty()) {
        wevi_test::write_file(root / "body.json", sent.back().value("body", ""));
        const std::vector<std::string> curl = {"curl",
                                               "-s",
                                               "-X",
                                               "POST",
                                               "-H",
                                               "Content-Type: application/json",
                                               "--data-binary",
                                               "@" + root.file("body.json"),
                                               "-o",
                                               "/dev/null",
                                               cloud.base_url() + "/v1/mesh/devices/enroll-redeem"};
        b = alternate(
            3, 31, [&] { return wevi_bench::run_and_wait(cli, quiet); },
            [&] { return wevi_bench::run_and_wait(curl, quiet); });
        std::vector<std::string> vars;
        for (char** e = env.envp(); *e; ++e) vars.emplace_back(*e);
        const auto mapped = wevi_test::run_mapping_objects(cli, vars);
        std::printf("shared objects wevi-remote login --token --json: %zu (exit %d)\n", mapped.objects.size(),
                    mapped.status.value_or(-1));
      }
    }
  }
  if (auto line = report("cli_enroll_vs_curl_post", "wevi-remote login --token --json", "curl -s -X POST", b, "ms"))
    ratios.push_back(*line);

  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  std::fprintf(stderr, "%zu\n", g_sink % 2);
  return a && b ? 0 : 1;
}
