#pragma once
// Values many tests share.
#include <string>

#include <fmt/format.h>

namespace buildloft::testing {

// U+FFFD, what invalid UTF-8 becomes.
inline const std::string kReplacement = "\xEF\xBF\xBD";

// A well-formed record id.
inline const std::string kSampleId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The n-th of a run of well-formed record ids.
inline std::string id_of(int n) { return fmt::format("{:08x}-0000-4000-8000-000000000000", n); }

}  // namespace buildloft::testing
