#pragma once
// Signing the command-line tool in (silently, or in a terminal window of its
// own) and out, and the registration of the tool's account commands.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace buildloft::command {
class Table;
}

namespace buildloft::quorlenix_cli {

inline constexpr std::chrono::seconds kLoginTimeLimit{45};
inline constexpr std::chrono::seconds kLogoutTimeLimit{45};
inline constexpr std::uint64_t kLoginRunReservation = 536'870'912;

// The tool's "login -e <email>" with the password on its standard input, one
// wait of 45 seconds; the output on success, else the tool's last line.
Result<std::string> quorlenix_login(const std::optional<std::string>& cli_path, std::string_view email,
                                    std::string_view password);
// The same with another time limit.
Result<std::string> quorlenix_login_within(const std::optional<std::string>& cli_path, std::string_view email,
                                           std::string_view password, std::chrono::seconds limit);

// Opens a terminal window running the tool's interactive login; does not wait.
Result<std::string> launch_quorlenix_login(const std::optional<std::string>& cli_path);

// The tool's logout, then removal of every credential file it may have left.
Result<std::string> quorlenix_logout(const std::optional<std::string>& cli_path);

// quorlenix_login, launch_quorlenix_login, quorlenix_logout,
// quorlenix_auth_status, quorlenix_auth_token and quorlenix_http_proxy.
void register_cli_account_commands(command::Table& t);

}  // namespace buildloft::quorlenix_cli
