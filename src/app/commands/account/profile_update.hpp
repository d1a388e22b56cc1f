// The account's display name and avatar: changed at the cloud when the
// account holds a cloud address and an access token (the values sent as
// given, the cloud's answer taken), otherwise only in the local account
// (trimmed; a blank name keeps the old one, an empty avatar removes it).
// Nothing else of the account changes, and no event is sent.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/account/refresh.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<AccountResult> update_account_profile_inner(std::shared_ptr<ZivaraAppState> state,
                                                            std::optional<std::string> display_name,
                                                            std::optional<std::string> avatar);

}  // namespace wevi_zivara_app_lib::commands
