#pragma once
// Byte vocabulary of the end-to-end encryption code.

#include <array>
#include <cstdint>
#include <span>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::e2ee {

using vault::Bytes;
using vault::ByteView;
using vault::Key32;
using vault::Result;

using PublicKey = std::array<std::uint8_t, 32>;
using Transcript = std::array<std::uint8_t, 32>;
using KeyView = std::span<const std::uint8_t, 32>;
using TranscriptView = std::span<const std::uint8_t, 32>;

}  // namespace wevi_zivara::e2ee
