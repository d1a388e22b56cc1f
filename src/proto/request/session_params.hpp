// Params of the session opening requests.
#pragma once

#include "proto/request/method.hpp"

namespace wevi_proto::request {

// "sign_out_host_account": a phone controller asks the host to sign out of
// its cloud account; no params.
struct SignOutHostAccount {
  static constexpr WrpMethod kMethod = WrpMethod::SignOutHostAccount;
  friend bool operator==(const SignOutHostAccount&, const SignOutHostAccount&) = default;
};

}  // namespace wevi_proto::request
