// The program's version and the git commit it was built from, from one
// source: the CMake project version and `git rev-parse` at build time
// (cmake/build_info.cmake). Printed by `varnakchain -version` and
// `varnak-cli --version`, and reported in the metrics' build information.
#pragma once

#include <string>
#include <string_view>

namespace varnak {

std::string_view BuildVersion();  // "0.1.0"
std::string_view BuildCommit();   // 12 hex digits, or "unknown"

// "<program> <version> (commit <commit>)".
inline std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + std::string(BuildVersion()) + " (commit " + std::string(BuildCommit()) + ")";
}

}  // namespace varnak
