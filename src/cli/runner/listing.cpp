#include "cli/runner/listing.hpp"

#include <fmt/format.h>

#include "cli/runner/steps.hpp"

namespace wevi_cli::runner {

namespace {

using nlohmann::json;

std::string cell(const json& row, std::string_view key, std::string fallback) {
  if (auto s = string_member(row, key)) return display_text(*s);
  return fallback;
}

// The marker compares the raw id; the printed id is made safe for the terminal.
std::string device_row(const json& row, const std::optional<std::string>& default_host) {
  const auto raw_id = string_member(row, "host_id");
  const bool marked = raw_id && default_host && *raw_id == *default_host;
  const std::string id = raw_id ? display_text(*raw_id) : "-";
  const bool connected = bool_member(row, "connected", false);
  const bool online = bool_member(row, "online", connected);
  const std::string_view state = connected ? "connected" : online ? "online" : "saved";
  return fmt::format("{}{:<27} {:<22} {:<10} {:<11} {:<10}", marked ? "*" : " ", id, cell(row, "host_name", id),
                     cell(row, "platform", "-"), state, cell(row, "mode", "view"));
}

}  // namespace

std::size_t device_count(const json& content) {
  if (!content.is_object()) return 0;
  const auto it = content.find("devices");
  return it != content.end() && it->is_array() ? it->size() : 0;
}

std::string cloud_listing_failure_line(std::string_view why) {
  return "error: the cloud's device listing failed: " + display_text(why) +
         " (check the network and the cloud address, or sign in again with 'wevi-remote login')";
}

std::vector<std::string> device_table_lines(const json& content, const std::optional<std::string>& default_host) {
  const json* devices = nullptr;
  if (content.is_object())
    if (const auto it = content.find("devices"); it != content.end() && it->is_array() && !it->empty()) devices = &*it;
  if (!devices) return {"No known devices found (sign in or pair a host in Wevi Zivara)."};
  std::vector<std::string> lines{
      fmt::format("{:<28} {:<22} {:<10} {:<11} {:<10}", "HOST_ID", "NAME", "PLATFORM", "STATE", "MODE")};
  for (const auto& row : *devices) lines.push_back(device_row(row, default_host));
  return lines;
}

std::vector<std::string> ls_lines(const json& content, const std::optional<std::string>& asked) {
  const json listing = content.is_object() ? content.value("listing", json(nullptr)) : json(nullptr);
  // The host shows its paths from its home, which it calls "/": only a path as asked
  // names the directory unmistakably.
  std::string shown = string_member(listing, "current_path").value_or(".");
  if (asked && !asked->empty())
    shown = *asked;
  else if (shown == "/")
    shown = "~";
  std::vector<std::string> lines{"Directory: " + display_text(shown)};
  if (!listing.is_object()) return lines;
  const auto entries = listing.find("entries");
  if (entries == listing.end() || !entries->is_array()) return lines;
  for (const auto& entry : *entries) {
    const bool is_dir = bool_member(entry, "is_dir", false);
    const std::uint64_t size = unsigned_member(entry, "size_bytes").value_or(0);
    const std::string name = display_text(string_member(entry, "name").value_or(""));
    if (is_dir)
      lines.push_back(fmt::format("  {:>10}  {}/", "<DIR>", name));
    else
      lines.push_back(fmt::format("  {:>10}  {}", size, name));
  }
  return lines;
}

}  // namespace wevi_cli::runner
