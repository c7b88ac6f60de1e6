/*
 * Hands tests the wrapper's path, which a build-time macro fixes.
 */
#include "deny_unshare.hpp"

namespace tarvend::test {

std::filesystem::path deny_unshare_program() { return TARVEND_DENY_UNSHARE_PATH; }

}  // namespace tarvend::test
