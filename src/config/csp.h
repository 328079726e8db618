// The content-security policy of the manifest.
#pragma once

#include <string>

#include "config/manifest.h"

namespace config {

// CONTENT_SECURITY_POLICY: eleven directives joined by "; ", each its name and its sources
// separated by single blanks.
std::string content_security_policy(const Origins& o);

}  // namespace config
