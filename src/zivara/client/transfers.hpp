#pragma once
// The chunked upload and download engines, over `call`, which the client
// binds to its `call_rpc`. Chunk requests go out in a window: several lanes
// of the transfer each keep one chunk in flight, so that the host, the link
// and this side work at the same time instead of in turn.
//
// Upload: init (size and SHA-256; the host may already hold the content),
// chunks of 262,144 bytes, exactly the size announced, then the commit.
// Download: init, chunks into ".<name>.<transfer id>.part" beside the
// destination, each written at its offset, fsync, digest check, rename; the
// destination is replaced only by a complete file whose digest matched. Every opened download is closed
// on the host, also when the caller gives up (asio cancellation), and no
// ".part" file outlives a failure.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/event/message.hpp"
#include "proto/request/request.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/remote_ops.hpp"

namespace wevi_zivara::client {

using RpcReply = std::expected<wevi_proto::WrpRpcMessage, std::string>;
using CallFn = std::function<asio::awaitable<RpcReply>(wevi_proto::WrpRpcRequest, std::uint64_t, CallKinds)>;

inline constexpr std::uint32_t kTransferChunkBytes = 262'144;
// Chunk requests in flight per transfer: enough to keep both ends busy on
// loopback, about 2.8 MB of base64 at most.
inline constexpr std::size_t kTransferWindow = 8;
inline constexpr std::uint64_t kMaxDownloadBytes = 17'179'869'184;  // 16 GiB

namespace text {
inline constexpr std::string_view kUploadFileChanged = "local file changed during upload";
inline constexpr std::string_view kChunkTooLong = "download chunk exceeds requested length";
inline constexpr std::string_view kDownloadTooLarge = "zivara file exceeds 16 GiB safety limit";
}  // namespace text

asio::awaitable<std::expected<UploadOutcome, std::string>> run_upload(CallFn call, UploadArgs args,
                                                                      TransferProgress progress = {});
asio::awaitable<std::expected<DownloadOutcome, std::string>> run_download(CallFn call, DownloadArgs args,
                                                                          TransferProgress progress = {});

// The local name of an upload: the trimmed override, else the path's last
// ordinary part, else "upload.bin".
std::string upload_file_name(std::string_view local_path, const std::optional<std::string>& override_name);
// `download_zivara_file_to_path_with_origin`'s split: (directory, override).
std::pair<std::string, std::optional<std::string>> split_local_target(std::string_view local_path);

}  // namespace wevi_zivara::client
