#pragma once
// The dialogs that carry backups between computers on a removable drive: the wizard that asks
// what the user wants, the export of the user's own or a buddy's backups to a drive or folder with
// its closing summary, the import of backups found on drives, and the question when a drive
// arrives.

#include "frontend/dialogs/AddFileBackupLocation.h"
#include "frontend/dialogs/DialogServices.h"
#include "frontend/widgets/PageWizard.h"
#include "locations/AddFileSystemLocation.h"

#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

class ImportProcessDialog : public QDialog {
    Q_OBJECT
public:
    enum Result { None = 0, ImportMine = 1, ExportMine = 2, ImportOthers = 3, ExportOthers = 4 };

    explicit ImportProcessDialog(QWidget* parent = nullptr);
    Result result() const { return chosen; }

    PageWizard* wizard;
    QRadioButton* mineBackup;
    QRadioButton* mineRestore;
    QRadioButton* choiceOthers;
    QRadioButton* mineRestoreHaveDrive;
    QRadioButton* mineRestoreNoDrive;
    QRadioButton* othersExportChoice;
    QRadioButton* othersImportChoice;

private:
    Result currentResult = None;
    Result chosen = None;
};

// What the export dialogs need of the core's exporter of the user's own or a buddy's backups.
class Exporter {
public:
    virtual ~Exporter() = default;
    // Its preparation of the chosen folder (drive mode puts it in the drive's own folder).
    virtual AddFileSystemLocationBase& preparer() = 0;
    // Runs the export; the export's own failure comes back as its message, other failures throw.
    virtual std::optional<std::string> run(ActivityAndProgressCallback* progress) = 0;
    virtual uint64_t exportedBytes() const = 0;
};

// The summary after an export; cancelled: the export stopped before its end.
class ExportResult : public QDialog {
    Q_OBJECT
public:
    ExportResult(uint64_t bytesExported, bool removableDrive, DialogPrompts* prompts, bool cancelled = false,
                 QWidget* parent = nullptr);
    QLabel* text;
    QStringList steps() const;

private:
    QList<QLabel*> stepLabels;
};

// The export of the user's own backups (no buddy id) or of a buddy's.
class ExportDataDialog : public AddFileBackupLocation {
    Q_OBJECT
public:
    // showResult shows the summary (default: an ExportResult over this dialog).
    ExportDataDialog(AddLocationServices services, std::unique_ptr<Exporter> exporter,
                     std::optional<std::string> buddyID = std::nullopt, QWidget* parent = nullptr);

    std::function<void(uint64_t bytes, bool driveMode, bool cancelled)> showResult;

protected:
    bool Prepare(const FilePath& chosenDir, bool driveMode, bool& dontShowNamePage) override;
    void Finished(const QString& locationName, bool fullSyncMode) override;

private:
    std::unique_ptr<Exporter> exporter;
    bool others;
    bool exportDriveMode = false;
    std::optional<QString> resultText;
};

// What the import dialog needs of the core's importers of others' and of the user's own backups.
class Importer {
public:
    struct Outcome {
        uint64_t bytes = 0;
        // Set when the import failed with its own failure: its code and message.
        std::optional<int> code;
        std::string message;
    };
    virtual ~Importer() = default;
    // Folder to owner's id of the importable locations found.
    virtual void findImportLocationsOnDrive(const FilePath& drive,
                                            std::map<FilePath, std::string>& found) = 0;
    virtual void findImportLocationsOnAllRemovableStorage(std::map<FilePath, std::string>& found) = 0;
    // Whether the folder can be imported, with its owner's id.
    virtual bool checkDirForImport(const FilePath& folder, std::string& owner) = 0;
    // Imports; failures of the program's family other than the import's own pass through.
    virtual Outcome runImport(const FilePath& folder, ActivityAndProgressCallback* progress) = 0;
    // Others' backups only: whether the user lets the owner back up here, and granting it.
    virtual bool isBuddyAllowed(const std::string& owner) = 0;
    virtual bool permitBuddy(const std::string& owner) = 0;
    // The central server's host, named in the failure to reach it.
    virtual std::string centralServerHost() = 0;
};

class ImportOthersBackupsDialog : public QDialog {
    Q_OBJECT
public:
    struct ImportFilesResult {
        QString location;
        QString id;
        std::optional<QString> errorMessage;
        uint64_t bytesImported = 0;
    };

    // A null root searches every removable drive.
    ImportOthersBackupsDialog(bool importingOthers, std::optional<FilePath> optionalRootDir,
                              DialogServices services, Importer* importer, QWidget* parent = nullptr);

    // Runs the imports of the ticked items and closes (OK when any ran).
    void importBackups();
    void refresh();
    void addAnotherLocation(const FilePath& folder);
    // The folder chooser of "Add Another Location..." (default: the system's); empty when cancelled.
    std::function<QString(QWidget*, const QString&)> chooseFolder;

    QLabel* label2;
    QTreeWidget* listView1;
    QLabel* refreshLink;
    QLabel* addAnotherLink;
    QPushButton* button2;
    QPushButton* button3;
    const std::vector<ImportFilesResult>& results() const { return importResults; }

private:
    void addFound(const std::map<FilePath, std::string>& found);
    void updateButton();
    void importOthers(const std::vector<QTreeWidgetItem*>& items);
    void importMine(const std::vector<QTreeWidgetItem*>& items);
    QString othersError(const Importer::Outcome& outcome);

    bool importingOthers;
    DialogServices services;
    Importer* importer;
    std::vector<FilePath> alreadyFound;
    std::vector<ImportFilesResult> importResults;
};

// Asked when a removable drive arrives: back up to it, or import from it.
class RemovableDriveInserted : public QDialog {
    Q_OBJECT
public:
    // Answers: Yes (use it / import), No (never for this drive), Rejected (not now).
    static constexpr int Yes = 0x4000;
    static constexpr int No = 0x10000;

    RemovableDriveInserted(const FilePath& drivePath, bool backup, DialogPrompts* prompts,
                           std::function<std::string(const FilePath&)> volumeLabel = {},
                           std::function<uint64_t(const FilePath&)> freeSpace = {},
                           QWidget* parent = nullptr);
    QLabel* driveName;
    QLabel* driveFree;
    QLabel* question;
    QPushButton* useButton;
    QPushButton* neverButton;
    QPushButton* notNowButton;
};

} // namespace Velmora::Frontend

namespace Velmora::Frontend {

// The export of one buddy's backups, for the buddy to take home.
class ExportOthersDataDialog : public ExportDataDialog {
    Q_OBJECT
public:
    ExportOthersDataDialog(AddLocationServices services, std::unique_ptr<Exporter> exporter,
                           const std::string& buddyID, QWidget* parent = nullptr)
        : ExportDataDialog(std::move(services), std::move(exporter), buddyID, parent) {}
};

} // namespace Velmora::Frontend
