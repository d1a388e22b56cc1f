// Decoding the arguments of the high-rate sync commands (a pointer move, a
// wheel step, a key and a video acknowledgement, as the web UI sends them)
// with the dispatcher's table decoder, against nlohmann::json::parse and
// simdjson's DOM, each followed by reading the same fields with their types
// and ranges checked: "ratio args_decode_vs_nlohmann <x>" and
// "ratio args_decode_vs_simdjson <x>" (the peer's time over ours).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <simdjson.h>
#include <nlohmann/json.hpp>

#include "app/ipc/args.hpp"
#include "app/ipc/command_table.hpp"
#include "support/ratio_recorder.hpp"

namespace {

namespace ipc = wevi_zivara_app_lib::ipc;

// One call: the command name, which selects the fields to check, and its arguments as JSON text.
struct Sample {
  std::string command;
  std::string args;
};

const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = {
      {"send_zivara_pointer",
       R"({"hostId":"wcremote-0123456789ab","relative":false,"buttons":1,"xOrDx":32768,"yOrDy":16384})"},
      {"send_zivara_wheel", R"({"hostId":"wcremote-0123456789ab","lineUnits":true,"dx":0,"dy":-1.5})"},
      {"send_zivara_hid_key",
       R"({"hostId":"wcremote-0123456789ab","usbHidUsage":4,"pressed":true,"modifiers":2,"lockFlags":null})"},
      {"send_zivara_video_ack",
       R"({"hostId":"wcremote-0123456789ab","ackedSeq":123456,"renderDelayMs":4,"rxKbps":48000,"jitterMs":2})"},
  };
  return s;
}

// The checked fields of one call, whatever read them.
struct Fields {
  std::string host_id;
  // Folding each checked value into one number gives every read a visible result. The pointer
  // sample gives 0 + 1 + 32768 + 16384 = 49153.
  std::uint64_t sum = 0;
};

bool in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

void table_decoder(benchmark::State& state) {
  std::vector<std::pair<const ipc::CommandRow*, ipc::Payload>> calls;
  // Looking up the row and making the payload happen before timing, so the loop measures
  // decode_args alone. Each sample's command must exist in the table, as the lookup result is
  // dereferenced directly.
  for (const auto& s : samples())
    calls.emplace_back(&ipc::command_table()[*ipc::find_command(s.command)], ipc::Payload::from_json(s.args));
  for (auto _ : state) {
    // One iteration covers all the samples, as in both peers, so the times compare directly.
    for (const auto& [row, payload] : calls) {
      auto args = ipc::decode_args(*row, payload);
      if (!args) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(args);
    }
  }
}

// nlohmann: parse, then each field by key with its type and range checked.
Fields nlohmann_fields(const Sample& s) {
  const auto j = nlohmann::json::parse(s.args);
  Fields f;
  f.host_id = j.at("hostId").get<std::string>();
  const auto u = [&](const char* k, std::uint64_t max) {
    const auto& v = j.at(k);
    // nlohmann stores a parsed negative integer as signed, so -1 fails the type test before its
    // range is looked at.
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) throw std::runtime_error(k);
    f.sum += v.get<std::uint64_t>();
  };
  const auto i = [&](const char* k, std::int64_t lo, std::int64_t hi) {
    const auto& v = j.at(k);
    if (!v.is_number_integer() || !in_range(v.get<std::int64_t>(), lo, hi)) throw std::runtime_error(k);
    // A negative value wraps modulo 2^64, which is well defined for unsigned sums: adding -1
    // lowers the sum by one.
    f.sum += static_cast<std::uint64_t>(v.get<std::int64_t>());
  };
  const auto b = [&](const char* k) { f.sum += j.at(k).get<bool>(); };
  // Adds 1 for a non-zero value, else 0. Converting -1.5 itself to an unsigned type would be
  // undefined; the wheel sample adds 1 for lineUnits, 0 for dx and 1 for dy.
  const auto d = [&](const char* k) { f.sum += static_cast<std::uint64_t>(j.at(k).get<double>() != 0); };
  if (s.command == "send_zivara_pointer") {
    b("relative");
    u("buttons", 255);
    i("xOrDx", INT32_MIN, INT32_MAX);
    i("yOrDy", INT32_MIN, INT32_MAX);
  } else if (s.command == "send_zivara_wheel") {
    b("lineUnits");
    d("dx");
    d("dy");
  } else if (s.command == "send_zivara_hid_key") {
    u("usbHidUsage", 65535);
    b("pressed");
    // contains must come first, since operator[] on a const object requires the key to exist. Null
    // counts as absent, so the key sample sums to 4 + 1 + 2 = 7.
    if (j.contains("modifiers") && !j["modifiers"].is_null()) u("modifiers", 255);
    if (j.contains("lockFlags") && !j["lockFlags"].is_null()) u("lockFlags", 255);
  } else {
    // Any command not named above lands here, so a new sample needs its own branch in both peers.
    u("ackedSeq", UINT32_MAX);
    u("renderDelayMs", 65535);
    u("rxKbps", UINT32_MAX);
    u("jitterMs", 65535);
  }
  return f;
}

void nlohmann_peer(benchmark::State& state) {
  for (auto _ : state)
    for (const auto& s : samples()) benchmark::DoNotOptimize(nlohmann_fields(s));
}

// simdjson: DOM parse of the padded text, then the same fields.
Fields simdjson_fields(simdjson::dom::parser& parser, const Sample& s, const simdjson::padded_string& text) {
  simdjson::dom::element doc = parser.parse(text);
  Fields f;
  // The view points into memory the parser reuses on its next parse, hence the copy into a string.
  f.host_id = std::string(std::string_view(doc["hostId"]));
  const auto u = [&](const char* k, std::uint64_t max) {
    // This conversion does the type check: a missing key, a non-integer or a negative number
    // throws simdjson_error, leaving only the upper limit to test.
    const std::uint64_t v = doc[k];
    if (v > max) throw std::runtime_error(k);
    f.sum += v;
  };
  const auto i = [&](const char* k, std::int64_t lo, std::int64_t hi) {
    const std::int64_t v = doc[k];
    if (!in_range(v, lo, hi)) throw std::runtime_error(k);
    f.sum += static_cast<std::uint64_t>(v);
  };
  const auto b = [&](const char* k) { f.sum += bool(doc[k]); };
  // The conversion to double also accepts integers, which the sample's dx of 0 relies on.
  const auto d = [&](const char* k) { f.sum += static_cast<std::uint64_t>(double(doc[k]) != 0); };
  const auto present = [&](const char* k) {
    auto v = doc[k];
    // A missing key shows up as an error and an explicit null as a null element; both mean the
    // optional field is skipped.
    return !v.error() && !v.is_null();
  };
  if (s.command == "send_zivara_pointer") {
    b("relative");
    u("buttons", 255);
    i("xOrDx", INT32_MIN, INT32_MAX);
    i("yOrDy", INT32_MIN, INT32_MAX);
  } else if (s.command == "send_zivara_wheel") {
    b("lineUnits");
    d("dx");
    d("dy");
  } else if (s.command == "send_zivara_hid_key") {
    u("usbHidUsage", 65535);
    b("pressed");
    if (present("modifiers")) u("modifiers", 255);
    if (present("lockFlags")) u("lockFlags", 255);
  } else {
    u("ackedSeq", UINT32_MAX);
    u("renderDelayMs", 65535);
    u("rxKbps", UINT32_MAX);
    u("jitterMs", 65535);
  }
  return f;
}

void simdjson_peer(benchmark::State& state) {
  // One parser serves all iterations, so its buffers are allocated once and then reused.
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> texts;
  // simdjson may read past the end of the text, so it gets padded copies. They are made before
  // timing and keep the order of samples(), which lets index k pair them below.
  for (const auto& s : samples()) texts.emplace_back(s.args);
  for (auto _ : state)
    for (std::size_t k = 0; k < texts.size(); ++k)
      benchmark::DoNotOptimize(simdjson_fields(parser, samples()[k], texts[k]));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("table_decoder/four_calls", table_decoder);
  benchmark::RegisterBenchmark("nlohmann/four_calls", nlohmann_peer);
  benchmark::RegisterBenchmark("simdjson/four_calls", simdjson_peer);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // The names must equal the registered ones exactly. No iteration count or real-time option is
  // set above, so they carry no suffix.
  rec.print_ratio("args_decode_vs_nlohmann", "nlohmann/four_calls", "table_decoder/four_calls");
  rec.print_ratio("args_decode_vs_simdjson", "simdjson/four_calls", "table_decoder/four_calls");
  return 0;
}
