#pragma once

#include <span>
#include <string_view>

namespace linkgauge::service {

// Runs the `serve` command with the arguments after the command word. Returns the process exit status:
// 2 for an option error, 0 for a help request, 1 when listening fails; it does not return while serving.
int serve(std::span<const std::string_view> args);

}  // namespace linkgauge::service
