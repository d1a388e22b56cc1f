// Screen snapshots: the host's PNG, else the client's live frame encoded here, then the
// monitor size bookkeeping and the token.
#include <algorithm>
#include <chrono>
#include <cmath>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/e2ee/kdf.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/mcp_core/snapshot.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::mcp_core {

using wevi_proto::CropRect;
using wevi_proto::DisplaySize;
using namespace std::chrono_literals;

namespace {

constexpr auto kLiveFrameWait = 600ms;
constexpr auto kLiveFramePoll = 25ms;
constexpr std::uint32_t kLiveFallbackFps = 15;
constexpr std::string_view kThumbnailUnavailable = "thumbnail_unavailable: ";

asio::awaitable<void> capture_pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

bool thumbnail_text_mentions(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string thumbnail_text_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

DisplaySize downscaled_snapshot_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_edge) {
  const std::uint32_t longer = std::max(width, height);
  if (max_edge == 0 || max_edge >= longer) return {width, height};
  const double s = static_cast<double>(max_edge) / longer;
  auto side = [&](std::uint32_t v) {
    const double r = std::round(v * s);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(std::clamp(r, 0.0, 4'294'967'295.0)), 1);
  };
  return {side(width), side(height)};
}

std::expected<server::ScaledPng, McpStructuredError> encode_downscaled_rgba_png(server::ByteView rgba,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height,
                                                                                std::uint32_t max_edge) {
  if (width == 0 || height == 0 || rgba.size() / 4 / width < height)
    return std::unexpected(
        McpStructuredError::new_error("CAPTURE_UNAVAILABLE", "invalid RGBA buffer dimensions", false, false));
  const auto [w, h] = downscaled_snapshot_size(width, height, max_edge);
  // Filter byte 0, then the nearest source pixel of every output pixel.
  const std::size_t row = std::size_t{w} * 4 + 1;
  server::Bytes raw(row * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* out = raw.data() + y * row;
    *out++ = 0;
    const std::uint8_t* src_row = rgba.data() + (std::uint64_t{y} * height / h) * width * 4;
    if (w == width) {
      std::copy_n(src_row, std::size_t{w} * 4, out);
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x, out += 4) std::copy_n(src_row + (std::uint64_t{x} * width / w) * 4, 4, out);
  }
  const server::Bytes z = server::compress_rgba_fast(raw);
  if (z.empty())
    return std::unexpected(McpStructuredError::new_error("ENCODE_FAILED", "zlib compression failed", false, false));
  server::ScaledPng png{w, h, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}};
  const std::uint8_t ihdr[13] = {static_cast<std::uint8_t>(w >> 24),
                                 static_cast<std::uint8_t>(w >> 16),
                                 static_cast<std::uint8_t>(w >> 8),
                                 static_cast<std::uint8_t>(w),
                                 static_cast<std::uint8_t>(h >> 24),
                                 static_cast<std::uint8_t>(h >> 16),
                                 static_cast<std::uint8_t>(h >> 8),
                                 static_cast<std::uint8_t>(h),
                                 8,
                                 6,
                                 0,
                                 0,
                                 0};
  png.png.reserve(8 + 25 + z.size() + 12 + 12);
  server::push_png_chunk(png.png, {'I', 'H', 'D', 'R'}, ihdr);
  server::push_png_chunk(png.png, {'I', 'D', 'A', 'T'}, z);
  server::push_png_chunk(png.png, {'I', 'E', 'N', 'D'}, {});
  return png;
}

bool thumbnail_failure_tries_live_stream(std::string_view error_text) {
  namespace t = client::text;
  const auto text = wevi_proto::unicode::trim_white_space(error_text);
  if (text == t::kRpcTimedOut || text.starts_with(t::kConnectionClosed) || text == t::kPeerDisconnected ||
      text == t::kSendChannelClosed || text.starts_with("unexpected CaptureThumbnail reply: "))
    return true;
  if (text.starts_with("thumbnail_unavailable")) return true;
  // The host's own word for a request it does not serve, or a code that ends in it.
  const std::string lower = thumbnail_text_lower(text);
  if (lower.starts_with("unsupported") || thumbnail_text_mentions(lower, ": unsupported")) return true;
  const auto code_end = text.find(':');
  return code_end != std::string_view::npos && text.substr(0, code_end).ends_with("_UNSUPPORTED");
}

asio::awaitable<McpCaptureResult> McpAdapterEngine::capture_and_issue_snapshot(
    std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::uint32_t max_edge,
    std::optional<CropRect> crop) {
  co_return co_await capture_and_issue_snapshot_inner(std::move(client), std::move(target), max_edge, crop, true);
}

asio::awaitable<McpCaptureResult> McpAdapterEngine::capture_and_issue_snapshot_inner(
    std::shared_ptr<client::WrpZivaraClient> client, wevi_proto::ZivaraTargetSummary target, std::uint32_t max_edge,
    std::optional<CropRect> crop, bool store) {
  const std::string host_id = client->identity.host_id;
  client::LatestZivaraFrameStore& frames = *client->frame_store;
  SnapshotMeta meta;
  std::string image;

  auto host_png = co_await client->capture_snapshot_png_ex(target.id, max_edge, crop, true);
  if (host_png) {
    image = std::move(host_png->png_base64);
    meta.snapshot_width = host_png->width;
    meta.snapshot_height = host_png->height;
    meta.monitor_width = std::max<std::uint32_t>(host_png->source_width, 1);
    meta.monitor_height = std::max<std::uint32_t>(host_png->source_height, 1);
    meta.frame_seq = host_png->frame_seq != 0 ? host_png->frame_seq : frames.latest_seq().value_or(1);
    meta.dhash64 = host_png->dhash64;
  } else {
    std::string_view err = host_png.error();
    if (thumbnail_text_mentions(err, "MCP_SCOPE_DENIED") || thumbnail_text_mentions(err, "COORD_OUT_OF_BOUNDS") ||
        thumbnail_text_mentions(err, "INVALID_ARGUMENT") || !thumbnail_failure_tries_live_stream(err)) {
      // Our host names the cut's own refusal after "thumbnail_unavailable": its code is the answer.
      if (err.starts_with(kThumbnailUnavailable)) err.remove_prefix(kThumbnailUnavailable.size());
      co_return std::unexpected(McpStructuredError::from_backend_err(err, false));
    }

    if (!frames.latest()) {
      // Subscribes only when the client has no subscription; concurrent captures share
      // the one they made, and the last of them ends it.
      const client::WrpZivaraClient* key = client.get();
      bool subscribe = false;
      for (;;) {
        const auto joined = live_fallbacks_.with([&](auto& table) {
          auto& entry = table[key];
          if (entry.ending) return false;
          if (entry.users++ == 0) {
            entry.owned = !client->is_stream_subscribed();
            subscribe = entry.owned;
          }
          return true;
        });
        if (!joined || *joined) break;
        co_await capture_pause(kLiveFramePoll);
      }
      if (subscribe) (void)co_await client->subscribe_stream_with_codecs(target.id, kLiveFallbackFps, {});
      const auto deadline = std::chrono::steady_clock::now() + kLiveFrameWait;
      while (!frames.latest() && std::chrono::steady_clock::now() < deadline) co_await capture_pause(kLiveFramePoll);
      const auto last_out = live_fallbacks_.with([&](auto& table) {
        auto it = table.find(key);
        if (it == table.end()) return false;
        if (--it->second.users != 0) return false;
        if (!it->second.owned) {
          table.erase(it);
          return false;
        }
        it->second.ending = true;
        return true;
      });
      if (last_out && *last_out) {
        (void)co_await client->unsubscribe_stream();
        // Captures that came meanwhile waited for this; they start again from nothing.
        (void)live_fallbacks_.with([&](auto& table) { table.erase(key); });
      }
    }
    const auto frame = frames.latest();
    if (!frame || !frame->rgba)
      co_return std::unexpected(McpStructuredError::new_error(
          "CAPTURE_UNAVAILABLE", "no frame currently available from remote display", true, false));
    server::ByteView pixels = *frame->rgba;
    std::uint32_t pw = frame->width, ph = frame->height;
    std::optional<server::RgbaImage> cut;
    if (crop) {
      auto c = server::crop_rgba_subrect(pixels, pw, ph, crop->x, crop->y, crop->width, crop->height);
      if (!c) co_return std::unexpected(McpStructuredError::from_backend_err(c.error(), false));
      cut = std::move(*c);
      pixels = cut->rgba;
      pw = cut->width;
      ph = cut->height;
    }
    meta.dhash64 = server::compute_rgba_dhash64(pixels, pw, ph);
    // The edge the encoder really uses; ¾ of it while the PNG is over 2 MiB.
    const std::uint32_t longer = std::max(pw, ph);
    std::uint32_t edge = max_edge == 0 ? longer : std::min(max_edge, longer);
    auto png = encode_downscaled_rgba_png(pixels, pw, ph, edge);
    if (!png) co_return std::unexpected(std::move(png.error()));
    while (png->png.size() > kMaxSnapshotPng && edge > kMinSnapshotEdge) {
      edge = std::max(static_cast<std::uint32_t>(std::uint64_t{edge} * 3 / 4), kMinSnapshotEdge);
      png = encode_downscaled_rgba_png(pixels, pw, ph, edge);
      if (!png) co_return std::unexpected(std::move(png.error()));
    }
    image = ws::base64_encode(std::span<const std::uint8_t>(png->png));
    meta.snapshot_width = png->width;
    meta.snapshot_height = png->height;
    meta.monitor_width = std::max<std::uint32_t>(frame->width, 1);
    meta.monitor_height = std::max<std::uint32_t>(frame->height, 1);
    meta.frame_seq = frame->seq;
  }

  // Held while the epoch is raised: two captures seeing a new size raise it once.
  const DisplaySize monitor{meta.monitor_width, meta.monitor_height};
  (void)capture_sizes_.with([&](auto& sizes) {
    auto [it, inserted] = sizes.try_emplace({host_id, target.id}, monitor);
    if (inserted || it->second == monitor) return;
    it->second = monitor;
    ui_bump_epoch(host_id);
  });
  meta.epoch = effective_triad_and_lease(host_id, false).first.epoch;
  meta.crop_rect = recorded_crop_rect(crop, meta.monitor_width, meta.monitor_height);
  meta.snapshot_token = make_snapshot_token(snapshot_seq_.fetch_add(1));
  meta.host_id = host_id;
  meta.target_id = target.id;
  meta.refresh_rate = std::max<std::uint32_t>(target.refresh_rate, 30);
  meta.issued_dhash64 = meta.dhash64;
  meta.picture_digest = e2ee::sha256(e2ee::ByteView(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  meta.captured_at = meta.renewed_at = clock_.now();
  meta.renewed_at_ms = clock_.unix_millis();
  if (store) snapshots_.insert(meta);
  co_return std::pair{std::move(meta), std::move(image)};
}

}  // namespace wevi_zivara::mcp_core
