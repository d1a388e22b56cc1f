// The local environment summary that every pending report carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

// "linux", "linux", "x86_64", no CPU brand or renderer, the locale from the
// environment variable LANG and the memory size from "/proc/meminfo".
CrashEnvironmentMetadata collect_local_environment_preview();

// The same from given texts (absent: the variable is unset, the file unreadable).
CrashEnvironmentMetadata environment_preview_from(std::optional<std::string_view> lang,
                                                  std::optional<std::string_view> meminfo);

// LANG up to its first "." (not trimmed), when it is valid UTF-8 and not
// blank; "en_US.UTF-8" gives "en_US".
std::optional<std::string> locale_from_lang(std::string_view lang);

// The first "MemTotal:" line's kibibytes in whole gibibytes, rounded to the
// nearest: (kib + 524288) / 1048576.
std::optional<std::uint32_t> memory_gb_from_meminfo(std::string_view meminfo);

}  // namespace wevi_proto::crash
