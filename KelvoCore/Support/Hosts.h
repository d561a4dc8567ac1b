#pragma once
// Host names the application compares addresses against.

#include <string_view>

namespace kelvo::hosts {

// The Claude web application; the Claude desktop app shows its pages on this host.
inline constexpr std::string_view claudeWeb = "claude.ai";
// The ChatGPT web application.
inline constexpr std::string_view chatGPTWeb = "chatgpt.com";
// The loopback name.
inline constexpr std::string_view loopback = "localhost";

}  // namespace kelvo::hosts
