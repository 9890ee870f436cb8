#pragma once

#include <functional>
#include <span>
#include <string_view>

namespace linkgauge::service {

// Runs the `serve` command with the arguments after the command word. Returns the process exit status:
// 2 for an option error, 0 for a help request, 1 when listening fails; it does not return while serving.
// Once the options are read, `hideArgument` (if set) is called with each view into `args` that held a password
// value, so that the caller can overwrite those bytes where they live.
int serve(std::span<const std::string_view> args, const std::function<void(std::string_view)>& hideArgument = {});

}  // namespace linkgauge::service
