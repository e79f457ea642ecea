// The reply the client library reads: the header "response from zkqvrctl("
// with the payload's length and ")", a line feed, the payload in base64
// lines of 64 characters, a line feed and a line holding a single dot.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zkq {

std::string encode_reply(std::span<const std::uint8_t> payload);
std::string encode_reply(std::string_view payload);

}  // namespace zkq
