#include "app/context/gate.hpp"

namespace ctx = wevi_zivara_app_lib::context;

TEST(Gate, PageOrigins) {
  struct Case {
    std::string_view uri;
    ctx::Build build;
    ctx::PageOrigin origin;
  };
  using enum ctx::PageOrigin;
  using enum ctx::Build;
  const Case cases[] = {
      {"wevi://localhost/index.html", Release, Local},
      {"WEVI://localhost/", Release, Local},
      {"wevi://localhost", Release, Local},
      {"weviota://localhost/v1.2.3/index.html", Release, Local},
      {"wevi://localhost.evil.example/", Release, Remote},
      {"wevi://localhost@evil.example/", Release, Remote},
      {"wevi://evil/", Release, Remote},
      {"http://wevi.localhost/", Release, Remote},
      {"http://127.0.0.1:8080/index.html", Release, Remote},
      {"http://localhost:1422/", Release, Remote},
      {"http://localhost:1422/index.html?view=main", Development, Local},
      {"http://localhost:14220/", Development, Remote},
      {"about:blank", Release, Remote},
      {"", Release, Remote},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx::classify_page(c.uri, c.build), c.origin) << c.uri;
}

TEST(Gate, Verdicts) {
  const auto& list = ctx::resolved_access_list();
  struct Case {
    std::string_view command;
    ctx::CallSite site;
    ctx::GateVerdict verdict;
  };
  using enum ctx::GateVerdict;
  const Case cases[] = {
      {"scan_lan_hosts", {"main", "main", "wevi://localhost/index.html", true}, Application},
      {"scan_lan_hosts", {"not-granted", "not-granted", "wevi://localhost/index.html", true}, Application},
      {"scan_lan_hosts", {"main", "main", "http://127.0.0.1:4000/", true}, Refused},
      {"scan_lan_hosts", {"main", "main", "wevi://localhost/index.html", false}, Refused},
      {"plugin:window|set_focus", {"main", "main", "wevi://localhost/", true}, BuiltIn},
      {"plugin:window|set_focus", {"main", "main", "wevi://localhost/", false}, Refused},
      {"plugin:window|set_focus", {"main", "main", "https://example.com/", true}, Refused},
      {"plugin:window|set_focus", {"not-granted", "not-granted", "wevi://localhost/", true}, Refused},
      {"plugin:window|maximize", {"main", "main", "wevi://localhost/", true}, Refused},
  };
  for (const auto& c : cases) {
    const auto d = ctx::gate(list, c.command, c.site, ctx::Build::Release);
    EXPECT_EQ(d.verdict, c.verdict) << c.command << " " << c.site.page_uri;
    EXPECT_EQ(d.refusal, d.verdict == Refused ? "Command " + std::string(c.command) + " not allowed by ACL" : "");
  }
}
