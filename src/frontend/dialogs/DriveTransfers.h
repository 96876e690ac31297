#pragma once
// The export and import dialogs' seams over the core's exports and imports of backups through
// removable drives (ExportMyBackups, ExportOthersBackups, ImportOthersBackups, ImportMyBackups).

#include "frontend/dialogs/ImportExportDialogs.h"

#include <memory>
#include <string>

namespace Velmora {
class BackupManager;
class User;
} // namespace Velmora

namespace Velmora::Frontend {

// The export of the user's own backups (no owner) or of the backups held here for the owner.
std::unique_ptr<Exporter> makeCoreExporter(BackupManager& manager, const std::string& currentUserID,
                                           const std::optional<std::string>& owner = std::nullopt);

// The import of other users' backups (others true) or of the user's own.
std::unique_ptr<Importer> makeCoreImporter(BackupManager& manager, User& user, bool others);

} // namespace Velmora::Frontend
