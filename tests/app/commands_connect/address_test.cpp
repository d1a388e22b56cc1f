// The address a connect dials from what the user typed.
#include "app/commands/connect/address.hpp"

namespace {

using wevi_zivara_app_lib::commands::format_host_port;

TEST(FormatHostPort, AddsTheDefaultPortOnlyWhereNoneIsGiven) {
  struct Case {
    const char* typed;
    const char* dialled;
  };
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20:17582"},
      {"192.168.1.20:9000", "192.168.1.20:9000"},
      {"  myhost \t", "myhost:17582"},
      {"myhost:9000", "myhost:9000"},
      {"::1", "[::1]:17582"},
      {"[::1]", "[::1]:17582"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::1", "[::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"ws://10.0.0.5:9000/wrp", "ws://10.0.0.5:9000/wrp"},
      {"", ":17582"},
      {" \u3000 ", ":17582"},              // Unicode white space is trimmed too
      {"1.2.3.4:99999", "1.2.3.4:99999"},  // a port out of range is not checked
      {"\u00a0192.168.1.20\u00a0", "192.168.1.20:17582"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_host_port(c.typed, 17582), c.dialled) << '"' << c.typed << '"';
  EXPECT_EQ(format_host_port("10.0.0.1", 80), "10.0.0.1:80");
}

}  // namespace
