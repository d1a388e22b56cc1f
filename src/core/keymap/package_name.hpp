// The package-name rule of keymap profiles.
#pragma once

#include <string>
#include <string_view>

#include "core/error/wevi_error.hpp"

namespace wevi_core::keymap {

// Trims white space, keeps what comes before a "/" (a package name followed
// by "/" and an activity gives the package), trims again; the result must be
// non-empty ASCII letters, digits, ".", "_" or "-" and not start or end with
// ".". Failures are InvalidConfig errors quoting the argument as given.
error::Result<std::string> sanitize_package_name(std::string_view name);

}  // namespace wevi_core::keymap
