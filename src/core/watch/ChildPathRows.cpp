/*
 * Lists a folder's children by binding its path to a statement already prepared in the session and
 * stepping through the results, with visit called while the result set is still open.
 */
#include "watch/ChildPathRows.h"

namespace Velmora {

void forEachChildPathRow(Databases::DBSession& db, const std::string& key, const FilePath& folder,
                         const std::function<void(const Databases::Row& row, FilePath path)>& visit) {
    Databases::PreparedStatement statement = db.getPreparedStatement(key);
    statement.bindString(1, folder.toUTF8());
    Databases::ResultSet results = statement.executeQuery();
    for (Databases::Row row = results.nextRow(); !row.isEmpty(); row = results.nextRow()) {
        std::string path = row.getString(1);
        if (!path.empty())
            visit(row, FilePath(path));
    }
}

} // namespace Velmora
