// The real shell driven from outside, as a WebDriver client drives a browser:
// WebKitWebDriver starts driven_shell (the shell built with automation
// allowed, a test program only) on the test's Xvfb, with HOME and the XDG
// folders in the test's temporary directory (the driver passes its
// environment on). Pages invoke through the real bridge; answers are read
// from the page, and the picture from the driver's screenshot.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "page_server.hpp"
#include "shell_fixture.hpp"
#include "support/peers.hpp"
#include "support/png_check.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/webdriver.hpp"

namespace shell_test {
namespace {

using wevi_test::Json;

// Every process below `root` (its children, theirs, ...).
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(root) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t p; in >> p;) {
      out.push_back(p);
      for (pid_t q : descendants(p)) out.push_back(q);
    }
  }
  return out;
}

// WebKitWebDriver on a free loopback port. Whatever it started is killed with it.
class Driver {
 public:
  // Without WebKit's DMA-BUF renderer (the in-process tests turn it off)
  // the driver's screenshots never answer.
  Driver()
      : port_(wevi_test::free_port()),
        peer_((env_.unset("WEBKIT_DISABLE_DMABUF_RENDERER"),
               std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)})) {}
  ~Driver() {
    for (pid_t p : descendants(peer_.pid())) ::kill(p, SIGKILL);
  }
  bool ready() { return port_ != 0 && peer_.wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", port_); }
  std::uint16_t port() const { return port_; }
  bool has_children() const { return !descendants(peer_.pid()).empty(); }
  std::string describe() const { return peer_.describe(); }

 private:
  std::uint16_t port_;
  wevi_test::ScopedEnv env_;
  wevi_test::Peer peer_;
};

// Driving driven_shell showing `address` in its main window.
Json shell_capabilities(const std::string& address) {
  return {{"webkitgtk:browserOptions", {{"binary", DRIVEN_SHELL_PATH}, {"args", Json::array({address})}}}};
}

// The page's answer in #out, once its click on #go has one.
std::string answer_after_click(wevi_test::WebDriverSession& s) {
  const auto go = s.element("#go");
  const auto out = s.element("#out");
  if (!go || !out) return "no #go or #out: " + (go ? out.error() : go.error());
  if (const auto clicked = s.click(*go); !clicked) return clicked.error();
  std::string text;
  wevi_test::wait_until([&] {
    const auto got = s.text(*out);
    text = got ? *got : got.error();
    return !got || !text.empty();
  });
  return text;
}

class WebDriverTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display->ready()) << "no Xvfb or GTK";
    ASSERT_TRUE(driver_.ready()) << driver_.describe();
  }
  Driver driver_;
};

}  // namespace

TEST_F(WebDriverTest, ApplicationPageGetsItsAnswerThroughTheBridgeAndShowsItsColour) {
  wevi_test::WebDriverSession s(driver_.port());
  const auto started = s.start(shell_capabilities("wevi://localhost/driven.html"));
  ASSERT_TRUE(started) << started.error() << "\n" << driver_.describe();
  EXPECT_EQ((*started)["capabilities"].value("browserName", ""), "Wevi Zivara");
  EXPECT_EQ(s.url(), "wevi://localhost/driven.html");
  EXPECT_EQ(answer_after_click(s), R"(ok:[{"host_id":"h1"}])");

  // The page's background (tests/app/shell/dist/assets/page.css) in the
  // view's screenshot, away from its button and text, once it is painted.
  std::string seen;
  EXPECT_TRUE(wevi_test::wait_until([&] {
    const auto png = s.screenshot();
    if (!png) return seen = png.error(), false;
    const auto picture = wevi_test::decode_png(*png);
    if (picture.width < 100 || picture.height < 100) return seen = "a picture too small", false;
    seen.clear();
    for (const auto [x, y] :
         {std::pair{picture.width - 5, picture.height - 5}, std::pair{picture.width / 2, picture.height / 2}}) {
      const std::size_t at = (static_cast<std::size_t>(y) * picture.width + x) * 4;
      seen += std::to_string(picture.rgba[at]) + "," + std::to_string(picture.rgba[at + 1]) + "," +
              std::to_string(picture.rgba[at + 2]) + " ";
    }
    return seen == "10,200,30 10,200,30 ";
  })) << "pixels seen: "
      << seen;
  ASSERT_TRUE(s.end());
  // The shell and its web processes end with the session.
  EXPECT_TRUE(wevi_test::wait_until([&] { return !driver_.has_children(); })) << driver_.describe();
}

TEST_F(WebDriverTest, PageFromAnotherOriginIsRefusedTheApplicationsCommands) {
  std::ifstream in(std::filesystem::path(WEVI_SHELL_TEST_DIST) / "assets" / "driven.js");
  const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(script.empty());
  PageServer server(
      "<!doctype html><html><head><title>remote</title></head><body><button id=\"go\">Go</button>"
      "<p id=\"out\"></p><script>" +
      script + "</script></body></html>");
  ASSERT_NE(server.port(), 0);
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  wevi_test::WebDriverSession s(driver_.port());
  const auto started = s.start(shell_capabilities(address));
  ASSERT_TRUE(started) << started.error() << "\n" << driver_.describe();
  EXPECT_EQ(s.url(), address);
  EXPECT_EQ(answer_after_click(s), "error:Command list_saved_bookmarks not allowed by ACL");
}

}  // namespace shell_test
