// Windows access lists as the doctor reads them: which of the groups every
// local account belongs to may read what a list guards. Implemented in
// files_win32.cpp, where OthersWhoMayRead uses it on a file's list.
#pragma once

#include <windows.h>

#include <string>

#include "text/error.h"

namespace quillon {

// Everyone, Users and Authenticated Users, those of them the list lets
// read the data, in the order the system checks an ordinary account, which
// belongs to all three: a denial for one of them ends the list, and
// entries only for what a folder passes on do not count. No list at all
// lets everybody read. Empty when none may.
Result<std::string> BroadGroupsThatMayRead(const ACL* dacl);

}  // namespace quillon
