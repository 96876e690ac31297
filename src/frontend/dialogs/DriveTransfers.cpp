/*
 * Adapts the core's backup export and import classes to the Exporter and Importer interfaces that
 * the dialogs work with. The two factories at the end pick the adapter: by the presence of an
 * owner for exports, by a flag for imports. Core failures are turned into values, an optional
 * message for exports and an Outcome for imports, while exceptions of other types pass through to
 * the dialog. Owner IDs are UniqueID objects on the core side and plain text on the dialog side,
 * so they are converted here in both directions.
 */
#include "frontend/dialogs/DriveTransfers.h"

#include "archive/FileArchiver.h"
#include "backup/BackupManager.h"
#include "backup/ExportBackups.h"
#include "backup/ImportBackups.h"
#include "frontend/window/WindowsInterfaceHelper.h"
#include "platform/Exceptions.h"
#include "platform/Settings.h"
#include "supernode/User.h"

namespace Velmora::Frontend {

namespace {

// One core object serves both phases: the dialog prepares it through preparer(), then run()
// exports with that same object. Replacing it in between would lose what was prepared.
class MyExporter : public Exporter {
public:
    MyExporter(BackupManager& manager, const std::string& me) : exporter(manager, me) {}
    AddFileSystemLocationBase& preparer() override { return exporter; }
    // Returns nullopt on success and the message of an ExportException on failure. An exception of
    // another type leaves this method, and ExportDataDialog::Finished handles it.
    std::optional<std::string> run(ActivityAndProgressCallback* progress) override {
        try {
            exporter.runExportMyBackups(progress);
        } catch (ExportException& e) {
            return e.getMessage();
        }
        return std::nullopt;
    }
    uint64_t exportedBytes() const override { return exporter.getExportedBytes(); }

private:
    ExportMyBackups exporter;
};

// Same shape as MyExporter, but built for the owner of the backups, and its byte count comes from
// getBytesWritten().
class OthersExporter : public Exporter {
public:
    OthersExporter(BackupManager& manager, const std::string& owner) : exporter(manager, owner) {}
    AddFileSystemLocationBase& preparer() override { return exporter; }
    std::optional<std::string> run(ActivityAndProgressCallback* progress) override {
        try {
            exporter.runExportOthersBackups(progress);
        } catch (ExportException& e) {
            return e.getMessage();
        }
        return std::nullopt;
    }
    uint64_t exportedBytes() const override { return exporter.getBytesWritten(); }

private:
    ExportOthersBackups exporter;
};

std::map<FilePath, std::string> asTexts(const std::map<FilePath, UniqueID>& found) {
    std::map<FilePath, std::string> texts;
    for (const auto& [folder, owner] : found)
        texts[folder] = owner.toString();
    return texts;
}

// The others flag is fixed at construction and selects ImportOthersBackups or ImportMyBackups in
// each search, check and import. The manager and the user are held by reference, so both must
// outlive this object.
class CoreImporter : public Importer {
public:
    CoreImporter(BackupManager& manager, User& user, bool others)
        : manager(manager), user(user), account(user), others(others) {}

    // Adds to the caller's map instead of replacing it. The core fills a map of UniqueID, so a
    // local one is needed before merge() converts it.
    void findImportLocationsOnDrive(const FilePath& drive, std::map<FilePath, std::string>& found) override {
        std::map<FilePath, UniqueID> owners;
        if (others)
            ImportOthersBackups::findImportLocationsOnDrive(drive, owners);
        else
            ImportMyBackups::findImportLocationsOnDrive(drive, owners);
        merge(found, owners);
    }
    void findImportLocationsOnAllRemovableStorage(std::map<FilePath, std::string>& found) override {
        std::map<FilePath, UniqueID> owners;
        if (others)
            ImportOthersBackups::findImportLocationsOnAllRemovableStorage(owners);
        else
            ImportMyBackups::findImportLocationsOnAllRemovableStorage(owners);
        merge(found, owners);
    }
    // Sets owner only when it returns true. For the user's own backups the owner is the current
    // user's ID. The permitted flag is not passed on, as the dialog asks isBuddyAllowed()
    // separately.
    bool checkDirForImport(const FilePath& folder, std::string& owner) override {
        const std::string me = user.getUniqueID().toString();
        if (!others) {
            if (!ImportMyBackups::checkDirForImport(folder, me))
                return false;
            owner = me;
            return true;
        }
        UniqueID found;
        bool permitted = false;
        if (!ImportOthersBackups::checkDirForImport(folder, me, account, found, permitted))
            return false;
        owner = found.toString();
        return true;
    }
    // An Outcome whose code stays unset means success.
    Outcome runImport(const FilePath& folder, ActivityAndProgressCallback* progress) override {
        Outcome outcome;
        const std::string me = user.getUniqueID().toString();
        try {
            if (others) {
                ImportOthersBackups import({archiver, &manager, &account, me}, folder);
                // The inner handler reads the byte count while the import object still exists.
                // Unwinding to the outer handler destroys it, and the size of a partial import
                // would be lost.
                try {
                    import.runImportOthersBackups(progress);
                } catch (ImportException&) {
                    outcome.bytes = import.getImportedBytes();
                    throw;
                }
                outcome.bytes = import.getImportedBytes();
            } else {
                ImportMyBackups import(manager, me);
                import.runImportMyBackups(folder);
            }
        } catch (ImportException& e) {
            // The dialogs compare this number with literals such as 0 and 4, so renumbering the
            // core's error codes would change which message is shown.
            outcome.code = static_cast<int>(e.getCode());
            outcome.message = e.getMessage();
        }
        return outcome;
    }
    bool isBuddyAllowed(const std::string& owner) override { return account.isBuddyAllowed(UniqueID(owner)); }
    bool permitBuddy(const std::string& owner) override {
        return WindowsInterfaceHelper::permitBuddy(QString::fromStdString(owner));
    }
    // Cuts the text at the last colon: "host:80" gives "host", and a text without a colon is
    // returned whole.
    std::string centralServerHost() override {
        const std::string address = SUPERNODE_ADDRESS;
        const size_t colon = address.rfind(':');
        return colon == std::string::npos ? address : address.substr(0, colon);
    }

private:
    static void merge(std::map<FilePath, std::string>& found, const std::map<FilePath, UniqueID>& owners) {
        for (const auto& [folder, owner] : asTexts(owners))
            found[folder] = owner;
    }

    BackupManager& manager;
    User& user;
    UserImportAccount account;
    bool others;
};

} // namespace

// Presence decides, not content: an owner holding an empty string still selects OthersExporter.
std::unique_ptr<Exporter> makeCoreExporter(BackupManager& manager, const std::string& currentUserID,
                                           const std::optional<std::string>& owner) {
    if (owner)
        return std::make_unique<OthersExporter>(manager, *owner);
    return std::make_unique<MyExporter>(manager, currentUserID);
}

std::unique_ptr<Importer> makeCoreImporter(BackupManager& manager, User& user, bool others) {
    return std::make_unique<CoreImporter>(manager, user, others);
}

} // namespace Velmora::Frontend
