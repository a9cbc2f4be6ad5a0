#pragma once

// Windows data protection in the current user's scope, kept apart from Qt with plain types.

#include <string>

namespace mervantole::win32 {

bool dpapiProtect(const std::string& plain, std::string& blob);
bool dpapiUnprotect(const std::string& blob, std::string& plain);

} // namespace mervantole::win32
