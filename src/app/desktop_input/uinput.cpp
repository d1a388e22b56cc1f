/*
 * Creates virtual input devices through uinput and writes key, button, motion and wheel events to
 * them. UinputSlot opens the devices on demand and runs each operation on the injector under its
 * lock; the injector turns the operation into event groups, which are encoded and handed to the
 * kernel in a single write each. Button state is booked separately for relative and absolute
 * input, so that a switch between the two can release what the other device still holds. A failed
 * operation makes the slot rebuild the devices and run it once more.
 */
#include "app/desktop_input/uinput.hpp"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <thread>

namespace wevi_zivara_app_lib::desktop_host::platform {

namespace {

constexpr InputEvent syn() { return {EV_SYN, SYN_REPORT, 0}; }

int open_uinput_node(const HostEnv& env) {
  for (const auto& path : env.uinput_devices)
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) return fd;
  return -1;
}

// Gives both axes the range 0 to 65535, the same one absolute() clamps to. The chained conditions
// stop at the first ioctl that fails. This has to happen before the device is created, as uinput
// fixes the capabilities at that point.
bool configure_abs_axes(int fd) {
  uinput_abs_setup abs{};
  abs.absinfo.minimum = 0;
  abs.absinfo.maximum = 65535;
  bool ok = ::ioctl(fd, UI_SET_EVBIT, EV_ABS) == 0 && ::ioctl(fd, UI_SET_ABSBIT, ABS_X) == 0;
  abs.code = ABS_X;
  ok = ok && ::ioctl(fd, UI_ABS_SETUP, &abs) == 0 && ::ioctl(fd, UI_SET_ABSBIT, ABS_Y) == 0;
  abs.code = ABS_Y;
  return ok && ::ioctl(fd, UI_ABS_SETUP, &abs) == 0;
}

bool setup_and_create(int fd, std::uint16_t product, const char* name) {
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1D6B;
  setup.id.product = product;
  setup.id.version = 1;
  // The copy stops one byte short and the struct starts zeroed, so the name stays terminated even
  // when it is cut.
  std::strncpy(setup.name, name, UINPUT_MAX_NAME_SIZE - 1);
  setup.ff_effects_max = 0;
  return ::ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd, UI_DEV_CREATE) == 0;
}

bool set_buttons(int fd) {
  for (std::uint16_t b : kButtonCodes)
    if (::ioctl(fd, UI_SET_KEYBIT, b) != 0) return false;
  return true;
}

class DeviceOpener final : public UinputOpener {
 public:
  explicit DeviceOpener(HostEnv env) : env_(std::move(env)) {}
  std::optional<UinputFds> open() override {
    const int keyboard = open_uinput_node(env_);
    if (keyboard < 0) return std::nullopt;
    // A uinput descriptor carries one device, hence the second open. Failure here is not fatal:
    // the pointer becomes -1 and the keyboard device takes over the absolute axes below.
    int pointer = open_uinput_node(env_);
    if (pointer >= 0 &&
        !(::ioctl(pointer, UI_SET_EVBIT, EV_KEY) == 0 && set_buttons(pointer) && configure_abs_axes(pointer) &&
          setup_and_create(pointer, 0x5757, "Wevi Zivara Absolute Pointer"))) {
      ::close(pointer);
      pointer = -1;
    }
    bool ok = ::ioctl(keyboard, UI_SET_EVBIT, EV_KEY) == 0 && set_buttons(keyboard);
    // A refused key code only ends the loop and leaves ok true, so the device is still created
    // with the codes accepted so far.
    for (int code = 1; ok && code <= 248; ++code)
      if (::ioctl(keyboard, UI_SET_KEYBIT, code) != 0) break;
    ok = ok && ::ioctl(keyboard, UI_SET_EVBIT, EV_REL) == 0;
    for (int axis : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}) ok = ok && ::ioctl(keyboard, UI_SET_RELBIT, axis) == 0;
    if (ok && pointer < 0) ok = configure_abs_axes(keyboard);
    ok = ok && setup_and_create(keyboard, 0x5756, "Wevi Zivara Virtual Input");
    if (!ok) {
      // The pointer device may already exist when the keyboard setup fails, so it is destroyed
      // before its descriptor is closed.
      if (pointer >= 0) {
        ::ioctl(pointer, UI_DEV_DESTROY);
        ::close(pointer);
      }
      ::close(keyboard);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // let the devices register
    return UinputFds{keyboard, pointer};
  }

 private:
  HostEnv env_;
};

std::optional<std::int64_t> parse_int(std::string_view s, bool allow_minus) {
  // from_chars takes no leading plus, so the sign is handled here. One sign is allowed: "+5" gives
  // 5, while "+-5" and a lone "+" give nothing.
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    const bool negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    auto v = parse_int(s, false);
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits after the sign, so "12x", an empty text and a number beyond 64
  // bits all give nothing.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::unique_ptr<UinputOpener> device_uinput_opener(const HostEnv& env) { return std::make_unique<DeviceOpener>(env); }

std::vector<std::uint8_t> encode_input_events(std::span<const InputEvent> events) {
  std::vector<std::uint8_t> bytes(events.size() * sizeof(input_event));
  for (std::size_t i = 0; i < events.size(); ++i) {
    input_event e{};
    e.type = events[i].type;
    e.code = events[i].code;
    e.value = events[i].value;
    std::memcpy(bytes.data() + i * sizeof e, &e, sizeof e);
  }
  return bytes;
}

LinuxUinputInjector::~LinuxUinputInjector() {
  for (int fd : {fds_.pointer, fds_.keyboard})
    if (fd >= 0) {
      ::ioctl(fd, UI_DEV_DESTROY);
      ::close(fd);
    }
}

bool LinuxUinputInjector::write_group(int fd, std::vector<InputEvent> events) {
  if (fd < 0) return false;
  const auto bytes = encode_input_events(events);
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  // A partial write counts as a failure, because the group would have reached the device
  // incomplete.
  return n == static_cast<ssize_t>(bytes.size());
}

bool LinuxUinputInjector::key(std::uint16_t code, bool pressed, std::span<const std::uint16_t> extra) {
  if (extra.empty()) return write_group(fds_.keyboard, {{EV_KEY, code, pressed ? 1 : 0}, syn()});
  std::vector<InputEvent> events;
  for (std::uint16_t m : extra) events.insert(events.end(), {{EV_KEY, m, 1}, syn()});
  events.insert(events.end(), {{EV_KEY, code, 1}, syn()});
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) events.insert(events.end(), {{EV_KEY, *it, 0}, syn()});
  return write_group(fds_.keyboard, std::move(events));
}

// Modifiers go down in order and come up in reverse. With modifiers 29 and 42 and code 46 the
// sequence is 29 down, 42 down, 46 down, 46 up, 42 up, 29 up. A SYN_REPORT follows each change, so
// readers see the steps one after another although all go out in one write.
bool LinuxUinputInjector::tap(int fd, std::span<const std::uint16_t> modifiers, std::uint16_t code) {
  std::vector<InputEvent> events;
  for (std::uint16_t m : modifiers) events.insert(events.end(), {{EV_KEY, m, 1}, syn()});
  events.insert(events.end(), {{EV_KEY, code, 1}, syn(), {EV_KEY, code, 0}, syn()});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
    events.insert(events.end(), {{EV_KEY, *it, 0}, syn()});
  return write_group(fd, std::move(events));
}

// Each character is a write of its own, and Shift (42) is pressed and released within it, so
// consecutive characters do not share a held Shift.
bool LinuxUinputInjector::type(std::span<const std::pair<std::uint16_t, bool>> keys) {
  for (const auto& [code, shift] : keys) {
    std::vector<InputEvent> events;
    if (shift) events.insert(events.end(), {{EV_KEY, 42, 1}, syn()});
    events.insert(events.end(), {{EV_KEY, code, 1}, syn(), {EV_KEY, code, 0}, syn()});
    if (shift) events.insert(events.end(), {{EV_KEY, 42, 0}, syn()});
    if (!write_group(fds_.keyboard, std::move(events))) return false;
  }
  return true;
}

namespace {
// Emits only the bits that differ. From 0b001 to 0b010 it releases the left button and presses the
// right one. The caller adds the closing SYN_REPORT.
void button_changes(std::vector<InputEvent>& events, std::uint8_t from, std::uint8_t to) {
  for (int bit = 0; bit < 5; ++bit)
    if (((from ^ to) >> bit) & 1) events.push_back({EV_KEY, kButtonCodes[bit], (to >> bit) & 1});
}
}  // namespace

bool LinuxUinputInjector::relative(std::int32_t dx, std::int32_t dy, std::uint8_t buttons) {
  buttons &= 0x1F;
  // Buttons held on the absolute device that are no longer wanted must be released there, since a
  // release sent on the keyboard device would not lift them.
  if (fds_.pointer >= 0 && (pointer_buttons_ & ~buttons) != 0) {
    std::vector<InputEvent> releases;
    button_changes(releases, pointer_buttons_, pointer_buttons_ & buttons);
    releases.push_back(syn());
    write_group(fds_.pointer, std::move(releases));
    pointer_buttons_ &= buttons;
  }
  std::vector<InputEvent> events;
  if (dx != 0) events.push_back({EV_REL, REL_X, dx});
  if (dy != 0) events.push_back({EV_REL, REL_Y, dy});
  button_changes(events, keyboard_buttons_, buttons);
  // No motion and no button change is a success without a write.
  if (events.empty()) return true;
  events.push_back(syn());
  if (!write_group(fds_.keyboard, std::move(events))) return false;
  // Booked only after the write succeeds, so the next difference is taken from what the device was
  // last told.
  keyboard_buttons_ = buttons;
  return true;
}

bool LinuxUinputInjector::absolute(std::int32_t ax, std::int32_t ay, std::uint8_t buttons) {
  buttons &= 0x1F;
  ax = std::clamp(ax, 0, 65535);
  ay = std::clamp(ay, 0, 65535);
  const int target = fds_.pointer >= 0 ? fds_.pointer : fds_.keyboard;
  if (fds_.pointer >= 0 && (keyboard_buttons_ & ~buttons) != 0) {
    std::vector<InputEvent> releases;
    button_changes(releases, keyboard_buttons_, keyboard_buttons_ & buttons);
    releases.push_back(syn());
    write_group(fds_.keyboard, std::move(releases));
    keyboard_buttons_ &= buttons;
  }
  // The absolute position's buttons are booked as the pointer's, also when the keyboard
  // device carries them (no absolute device).
  std::uint8_t& held = pointer_buttons_;
  const std::uint8_t changed = held ^ buttons;
  // The kernel drops an absolute value equal to the previous one, so a press at an unchanged
  // position would carry no motion. Flipping the lowest bit moves x by one unit first, for example
  // 100 to 101, and the next group returns it to 100. The flip stays in range at both ends: 0
  // becomes 1 and 65535 becomes 65534.
  if ((changed & buttons) != 0 && last_abs_ == std::pair(ax, ay))
    write_group(target, {{EV_ABS, ABS_X, ax ^ 1}, syn()});  // a movement before the press
  std::vector<InputEvent> events{{EV_ABS, ABS_X, ax}, {EV_ABS, ABS_Y, ay}};
  button_changes(events, held, buttons);
  events.push_back(syn());
  if (!write_group(target, std::move(events))) return false;
  held = buttons;
  last_abs_ = std::pair(ax, ay);
  return true;
}

// Goes to the keyboard device even after absolute motion, as only that device is given the
// relative axes.
bool LinuxUinputInjector::wheel(std::int32_t horizontal, std::int32_t vertical) {
  std::vector<InputEvent> events;
  if (vertical != 0) events.push_back({EV_REL, REL_WHEEL, vertical});
  if (horizontal != 0) events.push_back({EV_REL, REL_HWHEEL, horizontal});
  events.push_back(syn());
  return write_group(fds_.keyboard, std::move(events));
}

// All entries are parsed before the single write, so a bad one leaves the earlier ones unsent.
// "30:1" presses code 30 and "30:0" releases it; any other state in the 32-bit range, such as
// "30:-2", counts as a press. The split is at the first colon, so "30:1:0" is refused.
bool LinuxUinputInjector::entries(std::span<const std::string> entries) {
  std::vector<InputEvent> events;
  for (const std::string& entry : entries) {
    const auto colon = entry.find(':');
    if (colon == std::string::npos) return false;
    const auto code = parse_int(std::string_view(entry).substr(0, colon), false);
    const auto state = parse_int(std::string_view(entry).substr(colon + 1), true);
    if (!code || *code < 0 || *code > 0xFFFF || !state || *state < INT32_MIN || *state > INT32_MAX) return false;
    events.insert(events.end(), {{EV_KEY, static_cast<std::uint16_t>(*code), *state != 0 ? 1 : 0}, syn()});
  }
  return write_group(fds_.keyboard, std::move(events));
}

void LinuxUinputInjector::release_all_modifiers_and_buttons(bool include_buttons) {
  if (fds_.keyboard >= 0) {
    std::vector<InputEvent> events;
    // Modifiers are not tracked here, so all eight are released whether held or not; the kernel
    // ignores a release for a key that is up.
    for (std::uint16_t code : {29, 97, 42, 54, 56, 100, 125, 126}) events.push_back({EV_KEY, code, 0});
    if (include_buttons && keyboard_buttons_ != 0) {
      button_changes(events, keyboard_buttons_, 0);
      keyboard_buttons_ = 0;
    }
    events.push_back(syn());
    write_group(fds_.keyboard, std::move(events));
  }
  if (include_buttons && pointer_buttons_ != 0) {
    std::vector<InputEvent> events;
    button_changes(events, pointer_buttons_, 0);
    events.push_back(syn());
    // Without an absolute device these buttons were pressed through the keyboard device, so their
    // release goes there too.
    write_group(fds_.pointer >= 0 ? fds_.pointer : fds_.keyboard, std::move(events));
    pointer_buttons_ = 0;
  }
}

bool UinputSlot::with_injector(const std::function<bool(LinuxUinputInjector&)>& op) {
  // Held while `op` runs, and the mutex is not recursive, so `op` must not call back into this
  // slot. It may also be called twice, the second time on a fresh injector that has no buttons
  // booked.
  std::lock_guard lock(mutex_);
  if (!injector_) {
    if (auto fds = opener_->open()) injector_ = std::make_unique<LinuxUinputInjector>(*fds);
    if (!injector_) return false;
  }
  if (op(*injector_)) return true;
  // Done before the reopening so that old and new devices do not exist side by side. If opening
  // fails the slot stays empty, and the next call tries again.
  injector_.reset();  // destroys the old devices
  if (auto fds = opener_->open()) injector_ = std::make_unique<LinuxUinputInjector>(*fds);
  if (!injector_) return false;
  return op(*injector_);
}

bool UinputSlot::is_open() {
  std::lock_guard lock(mutex_);
  return injector_ != nullptr;
}

// Unlike with_injector this creates no devices: with none open, there is nothing of ours to
// release.
void UinputSlot::if_open(const std::function<void(LinuxUinputInjector&)>& op) {
  std::lock_guard lock(mutex_);
  if (injector_) op(*injector_);
}

}  // namespace wevi_zivara_app_lib::desktop_host::platform
