// Params shapes that several methods share. Each method still has a type of
// its own (the template argument), so a request's variant alternative names
// its method; the field tables of one shape are the same for all of them.
#pragma once

#include <string>

#include "proto/request/method.hpp"

namespace wevi_proto::request {

// A method without params ("list_targets", "unsubscribe_stream",
// "sign_out_host_account").
template <WrpMethod M>
struct Unit {
  static constexpr WrpMethod kMethod = M;
  friend bool operator==(const Unit&, const Unit&) = default;
};

// Params that are exactly {"target_id": ...}.
template <WrpMethod M>
struct TargetOnly {
  static constexpr WrpMethod kMethod = M;
  std::string target_id;
  friend bool operator==(const TargetOnly&, const TargetOnly&) = default;
};

// Params that are exactly {"target_id": ..., "term_id": ...}.
template <WrpMethod M>
struct TerminalRef {
  static constexpr WrpMethod kMethod = M;
  std::string target_id;
  std::string term_id;
  friend bool operator==(const TerminalRef&, const TerminalRef&) = default;
};

// Params of the path requests: a target, a required path and the MCP origin flag.
template <WrpMethod M>
struct PathOnTarget {
  static constexpr WrpMethod kMethod = M;
  std::string target_id;
  std::string path;
  bool mcp_origin = false;
  friend bool operator==(const PathOnTarget&, const PathOnTarget&) = default;
};

}  // namespace wevi_proto::request
