// File requests on a target's file system: list, create a directory,
// delete, stat. The host resolves every path inside its own scope.
//
// Calls are made first and awaited after (g++ 12 co_await temporaries).
#include "zivara/client/client.hpp"
#include "zivara/client/op_reply.hpp"

namespace wevi_zivara::client {
namespace {

namespace ev = wevi_proto::event;
namespace req = wevi_proto::request;
using wevi_proto::WrpEvent;
using wevi_proto::WrpRpcRequest;

constexpr std::uint64_t kFileSecs = 15;

}  // namespace

WrpZivaraClient::Op<wevi_proto::ZivaraFilesListing> WrpZivaraClient::list_files_with_origin(
    std::string target_id, std::optional<std::string> path, bool mcp_origin) {
  auto call = call_rpc(WrpRpcRequest(req::ListFiles{std::move(target_id), std::move(path), mcp_origin}), kFileSecs,
                       CallKinds{{WrpEvent::FilesList}, {}});
  auto reply = co_await std::move(call);
  auto l = accepted_reply<ev::FilesList>(reply, "unexpected ListFiles reply: ");
  if (!l) co_return std::unexpected(std::move(l.error()));
  const auto& f = **l;
  co_return wevi_proto::ZivaraFilesListing{f.target_id, f.current_path, f.parent_path, f.entries};
}

WrpZivaraClient::Op<wevi_proto::ZivaraFilesListing> WrpZivaraClient::list_files(std::string target_id,
                                                                                std::optional<std::string> path) {
  auto op = list_files_with_origin(std::move(target_id), std::move(path), false);
  co_return co_await std::move(op);
}

WrpZivaraClient::Op<void> WrpZivaraClient::create_dir_with_origin(std::string target_id, std::string path,
                                                                  bool mcp_origin) {
  auto call = call_rpc(WrpRpcRequest(req::CreateDir{std::move(target_id), std::move(path), mcp_origin}), kFileSecs,
                       CallKinds{{WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  auto ok = accepted_reply<ev::ActionOk>(reply, "unexpected CreateDir reply: ");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, std::string>{};
}

WrpZivaraClient::Op<void> WrpZivaraClient::create_dir(std::string target_id, std::string path) {
  auto op = create_dir_with_origin(std::move(target_id), std::move(path), false);
  co_return co_await std::move(op);
}

WrpZivaraClient::Op<void> WrpZivaraClient::delete_file_with_origin(std::string target_id, std::string path,
                                                                   bool mcp_origin) {
  auto call = call_rpc(WrpRpcRequest(req::DeleteFile{std::move(target_id), std::move(path), mcp_origin}), kFileSecs,
                       CallKinds{{WrpEvent::ActionOk}, {}});
  auto reply = co_await std::move(call);
  auto ok = accepted_reply<ev::ActionOk>(reply, "unexpected DeleteFile reply: ");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return std::expected<void, std::string>{};
}

WrpZivaraClient::Op<void> WrpZivaraClient::delete_file(std::string target_id, std::string path) {
  auto op = delete_file_with_origin(std::move(target_id), std::move(path), false);
  co_return co_await std::move(op);
}

WrpZivaraClient::Op<std::pair<bool, std::optional<wevi_proto::ZivaraFileEntry>>> WrpZivaraClient::stat_file_with_origin(
    std::string target_id, std::string path, bool mcp_origin) {
  auto call = call_rpc(WrpRpcRequest(req::StatFile{std::move(target_id), std::move(path), mcp_origin}), kFileSecs,
                       CallKinds{{WrpEvent::FileStat}, {}});
  auto reply = co_await std::move(call);
  auto s = accepted_reply<ev::FileStat>(reply, "unexpected StatFile reply: ");
  if (!s) co_return std::unexpected(std::move(s.error()));
  co_return std::make_pair((*s)->exists, (*s)->entry);
}

}  // namespace wevi_zivara::client
