#include "app/ipc/command_table.hpp"

#include <set>
#include <string>

namespace ipc = wevi_zivara_app_lib::ipc;

TEST(CommandTable, RowsModesNamesAndKeys) {
  const auto table = ipc::command_table();
  EXPECT_EQ(table.size(), 189u);
  std::size_t sync = 0;
  for (const auto& c : table) {
    if (c.mode == ipc::Mode::Sync) ++sync;
    EXPECT_GE(c.name.size(), 14u) << c.name;
    EXPECT_LE(c.name.size(), 35u) << c.name;
    for (char ch : c.name) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_') << c.name;
    std::set<std::string_view> keys;
    for (const auto& a : c.args) {
      EXPECT_TRUE(keys.insert(a.key).second) << c.name << " " << a.key;
      EXPECT_EQ(a.key.find('_'), std::string_view::npos) << c.name << " " << a.key;
      EXPECT_TRUE(a.key[0] >= 'a' && a.key[0] <= 'z') << c.name << " " << a.key;
    }
    const auto found = ipc::find_command(c.name);
    ASSERT_TRUE(found) << c.name;
    EXPECT_EQ(table[*found].name, c.name);
  }
  EXPECT_EQ(sync, 75u);
  EXPECT_EQ(table.size() - sync, 114u);
}

TEST(CommandTable, LookupIsExact) {
  for (std::string_view name : {"Scan_lan_hosts", "scan_lan_hosts ", " scan_lan_hosts", "scan_lan_host",
                                "SCAN_LAN_HOSTS", "scan-lan-hosts", "", "plugin:window|set_focus"})
    EXPECT_FALSE(ipc::find_command(name)) << name;
  EXPECT_FALSE(ipc::find_command(std::string_view("scan_lan_hosts\0", 15)));
  EXPECT_TRUE(ipc::find_command("scan_lan_hosts"));
}

TEST(CommandTable, RowsAsTheContractGivesThem) {
  struct Case {
    std::string_view name;
    ipc::Mode mode;
    std::vector<std::pair<std::string_view, ipc::ArgType>> args;
    std::uint8_t context;
  };
  using T = ipc::ArgType;
  using enum ipc::Mode;
  const Case cases[] = {
      {"send_zivara_pointer",
       Sync,
       {{"hostId", T::String}, {"relative", T::Bool}, {"buttons", T::U8}, {"xOrDx", T::I32}, {"yOrDy", T::I32}},
       ipc::kState},
      {"subscribe_zivara_stream",
       Async,
       {{"hostId", T::String},
        {"targetId", T::String},
        {"maxFps", T::U32},
        {"preferH264", T::Bool},
        {"preferHevc", T::Bool}},
       ipc::kWindow | ipc::kState},
      {"poll_zivara_frame", Sync, {{"hostId", T::String}, {"lastSeq", T::U32}}, ipc::kState},
      {"send_zivara_multitouch",
       Sync,
       {{"hostId", T::String}, {"slots", T::TouchSlots}, {"normalized", T::Bool}},
       ipc::kState},
      {"zivara_sign_out_desktop_device",
       Async,
       {{"targetDeviceId", T::String}, {"lanAddrs", T::StringList}},
       ipc::kState},
      {"trigger_mobile_haptic", Sync, {{"kind", T::String}}, ipc::kNoContext},
      {"list_security_audit_logs", Sync, {{"limit", T::Usize}}, ipc::kState},
      {"register_desktop_app_shortcut", Async, {{"req", T::ShortcutRequest}}, ipc::kNoContext},
  };
  for (const auto& c : cases) {
    const auto i = ipc::find_command(c.name);
    ASSERT_TRUE(i) << c.name;
    const auto& row = ipc::command_table()[*i];
    EXPECT_EQ(row.mode, c.mode) << c.name;
    EXPECT_EQ(row.context, c.context) << c.name;
    ASSERT_EQ(row.args.size(), c.args.size()) << c.name;
    for (std::size_t k = 0; k < c.args.size(); ++k) {
      EXPECT_EQ(row.args[k].key, c.args[k].first) << c.name;
      EXPECT_EQ(row.args[k].type, c.args[k].second) << c.name << " " << c.args[k].first;
    }
  }
}
