// A window destroyed by another X client (a window manager, `xdotool windowclose`): the
// shell keeps running, the window ends as if closed (its listeners hear of it, its label is
// free), and the other windows keep working. Apart from the unity source: Xlib's macros.
#include <memory>
#include <string>
#include <vector>

#include "shell_fixture.hpp"
#include "support/wait_until.hpp"

// After the shell's headers, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell_test {
namespace {

struct DisplayCloser {
  void operator()(::Display* d) const { ::XCloseDisplay(d); }
};

// Counts GTK's and GDK's criticals while it lives.
class Criticals {
 public:
  Criticals() {
    for (const char* domain : kDomains)
      ids_.push_back(g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                       &Criticals::count, this));
  }
  ~Criticals() {
    for (std::size_t i = 0; i < ids_.size(); ++i) g_log_remove_handler(kDomains[i], ids_[i]);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  static constexpr const char* kDomains[] = {"Gtk", "Gdk", "GLib-GObject"};
  static void count(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<Criticals*>(self)->seen_.emplace_back(message);
  }
  std::vector<guint> ids_;
  std::vector<std::string> seen_;
};

wevi_zivara_app_lib::context::WindowEntry remote_entry() {
  wevi_zivara_app_lib::context::WindowEntry e;
  e.label = "zivara-outside-1";
  e.page = "index.html";
  e.title = "Remote";
  e.width = 800;
  e.height = 600;
  e.resizable = true;
  e.live_picture = true;
  return e;
}

TEST_F(ShellTest, AWindowDestroyedByAnotherClientEndsAsIfClosedAndTheOthersKeepWorking) {
  std::unique_ptr<::Display, DisplayCloser> other(::XOpenDisplay(nullptr));
  ASSERT_TRUE(other) << "no second X connection";
  std::vector<std::string> destroyed;
  app_->add_window_listener([&](std::string_view label, sh::WindowEvent event) {
    if (event == sh::WindowEvent::Destroyed) destroyed.emplace_back(label);
  });
  struct Case {
    std::string gone, kept;
  };
  for (const Case& c : {Case{"zivara-outside-1", "main"}, Case{"main", "zivara-outside-1"}}) {
    SCOPED_TRACE(c.gone);
    destroyed.clear();
    ASSERT_TRUE(open("main"));
    ASSERT_TRUE(open("zivara-outside-1", std::nullopt, remote_entry()));
    sh::Window* gone = app_->impl().find(c.gone);
    ASSERT_TRUE(gone);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gone->window));
    ASSERT_TRUE(gdk);
    // Painting while it goes: requests on the window meet it destroyed.
    WebKitWebView* gone_view = gone->view;
    (void)js(gone_view, "document.body.style.background = 'rgb(200, 10, 30)'; return true;");
    Criticals criticals;
    ::XDestroyWindow(other.get(), gdk_x11_window_get_xid(gdk));
    ::XSync(other.get(), False);
    EXPECT_TRUE(spin_until([&] { return !app_->has_window(c.gone); }, wevi_test::kReadyLimit))
        << "the destroyed window is still listed";
    EXPECT_EQ(destroyed, std::vector<std::string>{c.gone});
    EXPECT_EQ(criticals.seen(), std::vector<std::string>{});
    // The window left behind still runs its page and answers window requests.
    sh::Window* kept = app_->impl().find(c.kept);
    ASSERT_TRUE(kept);
    EXPECT_EQ(js(kept->view, "return 6 * 7;").value, "42");
    EXPECT_TRUE(app_->set_title(c.kept, "Still here"));
    EXPECT_TRUE(spin_until([&] { return app_->inner_size(c.kept).has_value(); }));
    // The label is free again: the window opens anew.
    ASSERT_TRUE(
        open(c.gone, std::nullopt, c.gone == "main" ? wevi_zivara_app_lib::context::kMainWindow : remote_entry()));
    EXPECT_TRUE(app_->close(c.gone));
    EXPECT_TRUE(app_->close(c.kept));
    EXPECT_TRUE(spin_until([&] { return app_->window_labels().empty(); }));
  }
}

}  // namespace
}  // namespace shell_test
