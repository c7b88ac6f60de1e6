#pragma once
// The 64-bit FNV-1a digest of the lifecycle: the preflight's state digest and the
// preflight token are both this digest over their parts joined by one NUL byte.
#include <string>
#include <vector>

namespace tarvend::experiment {

// 64-bit FNV-1a over the UTF-8 parts with one NUL byte between neighbours (none at
// the ends), as 16 lower-case hexadecimal digits with leading zeros.
std::string digest(const std::vector<std::string>& parts);

}  // namespace tarvend::experiment
