#ifndef KZR_TESTS_SUPPORT_HEX_H
#define KZR_TESTS_SUPPORT_HEX_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kzr::test {

using Bytes = std::vector<std::uint8_t>;

// Parses an even number of hex digits; any other text fails the current test and gives {}.
Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kzr::test

#endif
