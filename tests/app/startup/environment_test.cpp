// The WebKit DMABUF and CPU painting rules over a given environment.
#include <map>
#include <set>

#include "app/startup/environment.hpp"

namespace {

namespace su = wevi_zivara_app_lib::startup;

// Both lambdas capture their container by value, so the view owns its data and stays valid after
// the arguments, often temporaries such as an empty path set, are gone.
su::EnvironmentView view(std::map<std::string, std::string> vars, std::set<std::string> paths) {
  return su::EnvironmentView{[vars](const char* name) -> std::optional<std::string> {
                               const auto it = vars.find(name);
                               // An unset variable gives nullopt while one set to nothing gives an
                               // empty string. The row with an empty WAYLAND_DISPLAY depends on
                               // that difference, since it still counts as Wayland.
                               if (it == vars.end()) return std::nullopt;
                               return it->second;
                             },
                             [paths](const char* p) { return paths.contains(p); }};
}

TEST(DmabufRule, TheRendererGoesOffOnNvidiaOrWaylandUnlessAskedToStayOrAlreadyDecided) {
  const std::set<std::string> none;
  const std::set<std::string> nvidia_module = {"/sys/module/nvidia"};
  const std::set<std::string> nvidia_driver = {"/proc/driver/nvidia/version"};
  struct Case {
    std::map<std::string, std::string> vars;
    std::set<std::string> paths;
    bool disable;
  };
  // Session type and permission ignore case, but near misses do not count: "wayland\xff" is not
  // Wayland, and "yes", "2" or "tru\xc3\xa9" do not keep the renderer on. In the last row even "0"
  // counts as the user's decision, so NVIDIA and Wayland together change nothing.
  const std::vector<Case> cases = {
      {{}, none, false},  // X11 without NVIDIA: left alone
      {{}, nvidia_module, true},
      {{}, nvidia_driver, true},
      {{{"WAYLAND_DISPLAY", ""}}, none, true},
      {{{"XDG_SESSION_TYPE", "Wayland"}}, none, true},
      {{{"XDG_SESSION_TYPE", "x11"}}, none, false},
      {{{"XDG_SESSION_TYPE", "wayland\xff"}}, none, false},
      {{{"WEVI_ALLOW_WEBKIT_DMABUF", "TRUE"}}, nvidia_module, false},
      {{{"WEVI_ALLOW_WEBKIT_DMABUF", "1"}, {"WAYLAND_DISPLAY", "w"}}, none, false},
      {{{"WEVI_ALLOW_WEBKIT_DMABUF", "yes"}}, nvidia_module, true},
      {{{"WEVI_ALLOW_WEBKIT_DMABUF", "2"}}, nvidia_module, true},
      {{{"WEVI_ALLOW_WEBKIT_DMABUF", "tru\xc3\xa9"}}, nvidia_module, true},
      {{{"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}, {"WAYLAND_DISPLAY", "w"}}, nvidia_module, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(su::should_disable_dmabuf(view(c.vars, c.paths)), c.disable)
        << testing::PrintToString(c.vars) << " " << testing::PrintToString(c.paths);
}

TEST(CpuPaintingRule, WithoutARenderNodeWebKitPaintsOnTheCpuUnlessTheUserDecided) {
  struct Case {
    std::map<std::string, std::string> vars;
    bool render_node, cpu;
  };
  // The expected value is whether the rule itself asks for CPU painting. A variable already set,
  // to "0" or "1", gives false whatever the render node says.
  const std::vector<Case> cases = {
      {{}, false, true},
      {{}, true, false},
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false, false},
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(su::should_paint_on_cpu(view(c.vars, {}), c.render_node), c.cpu)
        << testing::PrintToString(c.vars) << " render node " << c.render_node;
}

}  // namespace
