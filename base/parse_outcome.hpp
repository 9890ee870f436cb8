#pragma once

namespace linkgauge {

// How reading a command line ended: all options taken, the usage text asked for (-h, -help), or an error.
enum class parseOutcome { parsed, help, failed };

}  // namespace linkgauge
