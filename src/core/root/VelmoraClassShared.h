#pragma once
// What the root object's own files share: the debug line of each start-up and shutdown step,
// and the listing of one of the program's own folders, which clearing the temporary folder and
// the uninstall both empty.

#include "platform/FilePath.h"

#include <string>
#include <vector>

namespace Velmora {

void logStep(const std::string& text);
// Every file below the folder except its marker; links are listed, never entered.
void listOwnFolderFiles(const FilePath& folder, std::vector<FilePath>& out);

} // namespace Velmora
