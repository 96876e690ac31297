#pragma once
// The rows of a folder's direct children in the path tables (WATCHEDFILEPATHS, DIRECTORIES and
// their _ALL twins), which find a folder's children by PARENTDIR.

#include "database/DBSession.h"
#include "platform/FilePath.h"

#include <functional>
#include <string>

namespace Velmora {

// Runs the session's prepared statement of the key, whose one parameter is the PARENTDIR and whose
// first column is the PATH, and hands each row with its path to visit. The root's own row is
// passed over: the root is its own PARENTDIR, so it would be listed as its own child.
void forEachChildPathRow(Databases::DBSession& db, const std::string& key, const FilePath& folder,
                         const std::function<void(const Databases::Row& row, FilePath path)>& visit);

} // namespace Velmora
