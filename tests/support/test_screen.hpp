#pragma once
// A screen for snapshot tests: a private Xvfb (1920x1080x24) painted one solid colour by
// xsetroot, or showing ffmpeg's moving test picture through its SDL output (5 frames a
// second); stopping the picture shows the solid colour again. Also the PNG checks of
// snapshot tests: base64 PNGs decoded with libpng.
#include <memory>
#include <optional>
#include <string>

#include "support/peers.hpp"
#include "support/png_check.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/xvfb.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_test {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Rgb kSnapshotBlue{0x33, 0x66, 0xcc};

class TestScreen {
 public:
  // Nothing when Xvfb did not come up.
  static std::unique_ptr<TestScreen> start() {
    auto x = Xvfb::start("1920x1080x24");
    if (!x) return nullptr;
    return std::unique_ptr<TestScreen>(new TestScreen(std::move(x)));
  }
  const std::string& display() const { return x_->display(); }

  // The root window in this colour; true once xsetroot succeeded.
  bool solid(Rgb c = kSnapshotBlue) {
    ScopedEnv env;
    env.set("DISPLAY", display());
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%02x%02x%02x", c.r, c.g, c.b);
    return run_program({"xsetroot", "-solid", colour}, "").status == 0;
  }
  // ffmpeg's moving picture over the whole screen until `stop_moving`; true once ffmpeg runs.
  bool start_moving() {
    ScopedEnv env;
    env.set("DISPLAY", display());
    env.set("SDL_AUDIODRIVER", "dummy");
    moving_ = std::make_unique<Peer>(std::vector<std::string>{"ffmpeg", "-hide_banner", "-nostdin", "-re", "-f",
                                                              "lavfi", "-i", "testsrc2=size=1920x1080:rate=5",
                                                              "-pix_fmt", "yuv420p", "-f", "sdl", "wevi-test-picture"});
    return moving_->started() && moving_->running();
  }
  void stop_moving() { moving_.reset(); }
  std::string moving_log() const { return moving_ ? moving_->describe() : "not moving"; }

 private:
  explicit TestScreen(std::unique_ptr<Xvfb> x) : x_(std::move(x)) {}
  std::unique_ptr<Peer> moving_;  // ends before the X server
  std::unique_ptr<Xvfb> x_;
};

// A base64 PNG decoded; an empty picture when the text is no base64.
inline DecodedPng decode_png_base64(const std::string& text) {
  const auto bytes = wevi_zivara::ws::base64_decode(text);
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return {};
  return decode_png(*bytes);
}

// The share of pixels of exactly this colour (and opaque).
inline double share_of_colour(const DecodedPng& png, Rgb c) {
  const std::size_t pixels = png.rgba.size() / 4;
  if (pixels == 0) return 0;
  std::size_t same = 0;
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = png.rgba.data() + i * 4;
    same += p[0] == c.r && p[1] == c.g && p[2] == c.b && p[3] == 255;
  }
  return static_cast<double>(same) / static_cast<double>(pixels);
}

}  // namespace wevi_test
