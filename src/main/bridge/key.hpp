#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

// The run's bridge key: the secret that the page script adds to every message. Any thread.
namespace mz::bridge {

inline constexpr std::size_t kKeyBytes = 16;

// ZeroMQ's Z85: each group of four bytes, read big-endian, becomes five base-85 digits, most
// significant first. The length must be a multiple of four.
std::string z85_encode(std::span<const std::uint8_t> bytes);

// 16 bytes of the system's random source as 20 Z85 characters; made once per start.
std::expected<std::string, std::string> make_bridge_key();

}  // namespace mz::bridge
