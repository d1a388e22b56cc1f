// Files and packages between this computer and our host through the dispatcher: a 50 MiB
// push and pull whose SHA-256 (by sha256sum) stays equal, the second push found on the
// host without a chunk, the local directory a pull chooses, the texts of failed
// transfers, an upload name with a NUL refused; a package staged piece by piece, previewed and installed, and installed
// again from what the host already holds.
#include <random>

#include "apk/support/res_builder.hpp"
#include "apk/support/zip_builder.hpp"
#include "app/commands/session/file_transfer.hpp"
#include "app/commands/session/transfer_control.hpp"
#include "support/run_program.hpp"
#include "support/session_fixture.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace {

using namespace wevi_test;
namespace fs = std::filesystem;

// The digest as sha256sum prints it.
std::string sha256sum(const fs::path& p) {
  const auto run = run_program({"sha256sum", p.string()}, "");
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(0, 64);
}

void write_random(const fs::path& p, std::size_t bytes, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(bytes, '\0');
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  write_file(p, data);
}

// A package archive made here: a binary manifest naming `package` and a launcher icon.
std::vector<std::uint8_t> package_bytes(const std::string& package, const std::vector<std::uint8_t>& icon) {
  using A = wevi_apk_test::AxmlBuilder;
  A manifest;
  manifest.start("manifest", {A::str("package", 0, package)}).start("application", {}).end().end();
  return wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = manifest.build()},
                                   {.name = "res/mipmap-xxxhdpi-v4/ic_launcher.png", .data = icon}});
}

class FileTransfer : public SessionFixture {
 protected:
  json host_args(json more) const {
    more["hostId"] = host_id_;
    more["targetId"] = desktop_target();
    return more;
  }
  // Stages the bytes as the page does, in pieces of `piece` bytes; the staged path.
  std::string stage(const std::string& upload_id, const std::string& name, const std::vector<std::uint8_t>& bytes,
                    std::size_t piece) {
    json path;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto end = std::min(bytes.size(), at + piece);
      path = ok("stage_local_package_chunk",
                {{"uploadId", upload_id},
                 {"fileName", name},
                 {"chunk", std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + end)},
                 {"reset", at == 0}});
    }
    return path.get<std::string>();
  }
};

TEST_F(FileTransfer, PushAndPullOfFiftyMebibytesKeepTheDigest) {
  const fs::path local = tmp_.path() / "big.bin";
  write_random(local, std::size_t{50} << 20, 50);
  const std::string digest = sha256sum(local);

  const json pushed = ok("push_local_file_to_zivara", host_args({{"filePath", local.string()}, {"destDir", "in"}}));
  EXPECT_EQ(pushed.at("package_name"), nullptr);
  EXPECT_EQ(pushed.at("instant_dedup_hit"), false);
  const fs::path on_host = host_->home() / "in" / "big.bin";
  EXPECT_EQ(pushed.at("detail"), "/in/big.bin");
  EXPECT_EQ(sha256sum(on_host), digest);

  // The host holds that content now: nothing is sent again.
  const json again = ok("push_local_file_to_zivara", host_args({{"filePath", local.string()}, {"destDir", "again"}}));
  EXPECT_EQ(again.at("instant_dedup_hit"), true);
  EXPECT_EQ(sha256sum(host_->home() / "again" / "big.bin"), digest);

  const fs::path back = tmp_.path() / "back" / "here";
  const json pulled =
      ok("pull_zivara_file_to_local", host_args({{"zivaraPath", "/in/big.bin"}, {"localDir", back.string()}}));
  EXPECT_EQ(pulled,
            json({{"package_name", nullptr}, {"detail", (back / "big.bin").string()}, {"instant_dedup_hit", false}}));
  EXPECT_EQ(sha256sum(back / "big.bin"), digest);
  // Only the file: no part file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(back), fs::directory_iterator()), 1);
}

TEST_F(FileTransfer, PullChoosesTheBrowseDirectory) {
  write_file(host_->home() / "note.txt", "from the host");
  fs::create_directories(home() / "Desktop");
  // Without Downloads the home itself; with it, there.
  struct Case {
    json local_dir;
    fs::path want;
    bool make_downloads = false;
  };
  const std::vector<Case> cases = {
      {nullptr, home()},   {"@desktop", home() / "Desktop"}, {nullptr, home() / "Downloads", true}, {"", home()},
      {" @home ", home()},
  };
  for (const auto& c : cases) {
    if (c.make_downloads) fs::create_directories(home() / "Downloads");
    json args = host_args({{"zivaraPath", "/note.txt"}});
    if (!c.local_dir.is_null()) args["localDir"] = c.local_dir;
    const json pulled = ok("pull_zivara_file_to_local", args);
    EXPECT_EQ(pulled.at("detail"), (c.want / "note.txt").string()) << c.local_dir;
    EXPECT_EQ(file_text(c.want / "note.txt"), "from the host") << c.local_dir;
  }
}

TEST_F(FileTransfer, FailedTransfersSayWhyAndLeaveNothing) {
  for (const char* command :
       {"pull_zivara_file_to_local", "push_local_file_to_zivara", "install_local_package_to_zivara"}) {
    const json args = {{"hostId", "Nope"}, {"targetId", "t"},     {"zivaraPath", "/x"},
                       {"filePath", "/x"}, {"packagePath", "/x"}, {"autoLaunch", false}};
    EXPECT_EQ(error_of(command, args), "host 'Nope' is not connected") << command;
  }
  const fs::path missing = tmp_.path() / "missing.bin";
  EXPECT_EQ(error_of("push_local_file_to_zivara", host_args({{"filePath", missing.string()}})),
            "unable to stat " + missing.string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(error_of("install_local_package_to_zivara",
                     host_args({{"packagePath", missing.string()}, {"autoLaunch", false}})),
            "unable to stat " + missing.string() + ": No such file or directory (os error 2)");
  const fs::path into = tmp_.path() / "into";
  EXPECT_EQ(
      error_of("pull_zivara_file_to_local", host_args({{"zivaraPath", "/absent.txt"}, {"localDir", into.string()}})),
      "download_init_failed: target path is not a downloadable file");
  EXPECT_TRUE(!fs::exists(into) || fs::is_empty(into)) << "no partial file";
}

// A name with a NUL would be cut at it by the host's file system while the reply reported
// the whole name: refused as every path with a NUL is, and nothing stored or staged.
TEST_F(FileTransfer, UploadNameWithANulIsRefusedAndNothingIsStored) {
  const fs::path local = tmp_.path() / "report.bin";
  write_file(local, "bytes of the upload");
  const std::string target = desktop_target();
  for (const std::string& name : {std::string("report.txt\0.exe", 15), std::string("\0", 1), std::string("a\0", 2)}) {
    SCOPED_TRACE(testing::PrintToString(name));
    const auto pushed = run(client_->upload_and_push_file_as(target, local.string(), "in", name));
    ASSERT_FALSE(pushed) << "stored as " << testing::PrintToString(pushed->first);
    EXPECT_NE(pushed.error().find("INVALID_PATH: NUL byte in file name is forbidden"), std::string::npos)
        << pushed.error();
  }
  EXPECT_FALSE(fs::exists(host_->home() / "in")) << "no destination made, nothing stored";
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(host_->data_dir() / "staging", ec))
    ADD_FAILURE() << "staged: " << e.path();
  // The same content under an ordinary name is stored under that name.
  const auto plain = run(client_->upload_and_push_file_as(target, local.string(), "in", std::string("report.txt")));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->first, "/in/report.txt");
  EXPECT_EQ(file_text(host_->home() / "in" / "report.txt"), "bytes of the upload");
}

TEST(SavedDownload, MustLieInTheChosenDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "d" / "sub");
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  const std::vector<std::tuple<fs::path, fs::path, bool>> cases = {
      {tmp / "d" / "f", tmp / "d", true},          {tmp / "link" / "f", tmp / "d", true},
      {tmp / "d" / "f", tmp / "link", true},       {tmp / "d" / "sub" / ".." / "f", tmp / "d", true},
      {tmp / "d" / "sub" / "f", tmp / "d", false}, {tmp / "f", tmp / "d", false},
      {tmp / "d" / ".." / "f", tmp / "d", false},
  };
  for (const auto& [saved, dir, inside] : cases)
    EXPECT_EQ(wevi_zivara_app_lib::commands::saved_in_dir(saved, dir), inside) << saved << " in " << dir;
}

TEST_F(FileTransfer, StagedPackageIsPreviewedInstalledAndFoundAgain) {
  const std::vector<std::uint8_t> icon = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5};
  const auto bytes = package_bytes("org.example.files", icon);
  const std::string staged = stage("up-1", "../Files Demo.apk", bytes, 100);
  EXPECT_EQ(staged, (data_dir() / "uploads" / "up-1" / "Files_Demo.apk").string());
  write_file(tmp_.path() / "same.apk", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(sha256sum(staged), sha256sum(tmp_.path() / "same.apk"));

  const json preview = ok("inspect_local_package", {{"path", staged}});
  EXPECT_EQ(preview.at("path"), staged);
  EXPECT_EQ(preview.at("file_name"), "Files_Demo.apk");
  EXPECT_EQ(preview.at("size_bytes"), bytes.size());
  EXPECT_EQ(preview.at("sha256"), sha256sum(staged));
  EXPECT_EQ(preview.at("package_name"), "org.example.files");
  EXPECT_EQ(preview.at("is_split_bundle"), false);
  EXPECT_EQ(preview.at("split_count"), 1);
  EXPECT_EQ(preview.at("icon_data_url"),
            "data:image/png;base64," + wevi_zivara::ws::base64_encode(std::span<const std::uint8_t>(icon)));

  const json installed =
      ok("install_local_package_to_zivara", host_args({{"packagePath", staged}, {"autoLaunch", true}}));
  EXPECT_EQ(installed.at("package_name"), "org.example.files");
  EXPECT_EQ(installed.at("instant_dedup_hit"), false);
  EXPECT_TRUE(installed.at("detail").get<std::string>().starts_with("staged for PackageInstaller.Session: "))
      << installed;
  const json twice = ok("install_local_package_to_zivara", host_args({{"packagePath", staged}, {"autoLaunch", false}}));
  EXPECT_EQ(twice.at("package_name"), "org.example.files");
  EXPECT_EQ(twice.at("instant_dedup_hit"), true) << "the host holds the same SHA-256";
  // The installed package is among the host's applications.
  const auto apps = invoke("list_zivara_apps", {{"hostId", host_id_}, {"targetId", desktop_target()}});
  ASSERT_EQ(apps.kind, ipc::Answer::Kind::Json) << apps.text;
  EXPECT_NE(apps.text.find(R"({"package_name":"org.example.files",)"), std::string::npos) << apps.text;
  EXPECT_TRUE(fs::exists(staged)) << "staged files stay";
}

TEST_F(FileTransfer, PreviewsOfOtherFiles) {
  // No icon bytes: null.
  const fs::path plain = tmp_.path() / "plain.apk";
  const auto bytes =
      wevi_apk_test::build_zip({{.name = "AndroidManifest.xml", .data = [] {
                                   using A = wevi_apk_test::AxmlBuilder;
                                   A m;
                                   m.start("manifest", {A::str("package", 0, "org.example.plain")}).end();
                                   return m.build();
                                 }()}});
  write_file(plain, std::string(bytes.begin(), bytes.end()));
  const json preview = ok("inspect_local_package", {{"path", plain.string()}});
  EXPECT_EQ(preview.at("icon_data_url"), nullptr);
  EXPECT_EQ(preview.at("package_name"), "org.example.plain");

  write_file(tmp_.path() / "text.apk", "this is no archive");
  EXPECT_TRUE(error_of("inspect_local_package", {{"path", (tmp_.path() / "text.apk").string()}})
                  .starts_with("invalid ZIP/APK archive: "));
  EXPECT_TRUE(error_of("inspect_local_package", {{"path", (tmp_.path() / "none.apk").string()}})
                  .starts_with("unable to read package file: "));
}

}  // namespace

// The progress events of named transfers: in order, for their own id, ending at the whole size.
TEST_F(FileTransfer, NamedTransfersReportTheirProgress) {
  const fs::path local = tmp_.path() / "named.bin";
  const std::size_t size = std::size_t{8} << 20;
  write_random(local, size, 8);
  ok("push_local_file_to_zivara",
     host_args({{"filePath", local.string()}, {"destDir", "named"}, {"transferId", "up"}}));
  const fs::path back = tmp_.path() / "named-back";
  ok("pull_zivara_file_to_local",
     host_args({{"zivaraPath", "/named/named.bin"}, {"localDir", back.string()}, {"transferId", "down"}}));
  EXPECT_EQ(sha256sum(back / "named.bin"), sha256sum(local));
  // Unnamed transfers report nothing.
  ok("pull_zivara_file_to_local", host_args({{"zivaraPath", "/named/named.bin"}, {"localDir", (back / "x").string()}}));

  std::map<std::string, std::vector<std::uint64_t>> done;
  for (const auto& [event, payload] : events_.all()) {
    if (event != "zivara-file-transfer-progress") continue;
    EXPECT_EQ(payload.at("total_bytes"), size) << payload;
    done[payload.at("transfer_id")].push_back(payload.at("done_bytes"));
  }
  EXPECT_EQ(done.size(), 2u);
  for (const auto& [id, steps] : done) {
    ASSERT_FALSE(steps.empty()) << id;
    EXPECT_TRUE(std::ranges::is_sorted(steps)) << id;
    EXPECT_EQ(steps.back(), size) << id << ": the last report is the whole file";
  }
}

TEST_F(FileTransfer, CancelStopsARunningPullAndLeavesNothing) {
  const std::size_t size = std::size_t{64} << 20;
  write_random(host_->home() / "huge.bin", size, 64);
  const fs::path into = tmp_.path() / "cancelled";

  auto answer = std::make_shared<std::promise<ipc::Answer>>();
  auto got = answer->get_future();
  ipc::Invoke inv;
  inv.command = "pull_zivara_file_to_local";
  inv.payload = ipc::Payload::from_json(
      host_args({{"zivaraPath", "/huge.bin"}, {"localDir", into.string()}, {"transferId", "big"}}).dump());
  inv.window = ipc::CallingWindow{"main"};
  inv.reply = ipc::Reply([answer](ipc::Answer a) { answer->set_value(std::move(a)); });
  ASSERT_TRUE(dispatcher_.dispatch(inv));
  ASSERT_TRUE(wait_until([&] {
    return std::ranges::any_of(events_.all(), [](const auto& e) { return e.first == "zivara-file-transfer-progress"; });
  })) << "the pull started";
  // One id runs once at a time.
  EXPECT_EQ(error_of("pull_zivara_file_to_local",
                     host_args({{"zivaraPath", "/huge.bin"}, {"localDir", into.string()}, {"transferId", "big"}})),
            "INVALID_ARGUMENT: transfer 'big' is already running");
  EXPECT_EQ(ok("cancel_zivara_file_transfer", {{"transferId", "big"}}), true);
  ASSERT_EQ(got.wait_for(kAnswerLimit), std::future_status::ready);
  const ipc::Answer a = got.get();
  EXPECT_EQ(a.kind, ipc::Answer::Kind::Error);
  EXPECT_EQ(a.text, "CANCELLED: the transfer was cancelled");
  EXPECT_TRUE(!fs::exists(into) || fs::is_empty(into)) << "no part file stays";
  EXPECT_EQ(ok("cancel_zivara_file_transfer", {{"transferId", "big"}}), false) << "it runs no more";
  EXPECT_EQ(ok("cancel_zivara_file_transfer", {{"transferId", "unknown"}}), false);
  // The id is free again, and the session still carries transfers.
  ok("pull_zivara_file_to_local",
     host_args({{"zivaraPath", "/huge.bin"}, {"localDir", into.string()}, {"transferId", "big"}}));
  EXPECT_EQ(sha256sum(into / "huge.bin"), sha256sum(host_->home() / "huge.bin"));
}

TEST(TransferIds, TooLongAnIdIsRefused) {
  auto controls = wevi_zivara_app_lib::commands::TransferControls::create({});
  EXPECT_TRUE(controls->begin(std::string(128, 'a')));
  EXPECT_EQ(controls->begin(std::string(129, 'a')).error(), "INVALID_ARGUMENT: transferId must have at most 128 bytes");
  // Unnamed transfers never clash.
  auto a = controls->begin(std::nullopt), b = controls->begin(std::string());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE((*a)->progress());
  EXPECT_FALSE(controls->cancel(""));
}
