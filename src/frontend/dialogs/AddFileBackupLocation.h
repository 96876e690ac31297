#pragma once
// The wizard that picks a removable drive or any folder for backups, checks that the program can
// write there and what the folder already holds, and lets the user name the location and choose
// full-sync mode. The disk-location form and the export dialogs derive from it with their own
// texts, preparation and finishing step.
//
// Pages: 0 drive or folder, 1 which drive, 2 which folder, 3 the name, 4 finish.

#include "frontend/dialogs/DialogServices.h"
#include "frontend/widgets/PageWizard.h"
#include "locations/AddFileSystemLocation.h"
#include "platform/FilePath.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Frontend {

struct AddLocationServices {
    DialogPrompts* prompts = nullptr;
    // The busy dialog, for the forms that run long work on Finish.
    BusyRunner* busy = nullptr;
    std::string userID;
    // The backup manager's location collection: is the name free, and the name made free.
    std::function<bool(const std::string& name)> isUniqueName;
    std::function<std::string(const std::string& name)> uniqueifyName;
    // The system's drives (defaults: the platform's).
    std::function<std::vector<FilePath>()> removableDrives;
    std::function<std::string(const FilePath& drive)> volumeLabel;
    std::function<uint64_t(const FilePath& drive)> freeSpace;
    // The folder chooser (default: the system's); empty when cancelled.
    std::function<QString(QWidget* parent, const QString& title)> chooseFolder;
    // Opens the help page about full-sync mode.
    std::function<void()> openFullSyncHelp;
};

class AddFileBackupLocation : public QDialog {
    Q_OBJECT
public:
    static constexpr int chooseModePageIndex = 0;
    static constexpr int chooseDrivePageIndex = 1;
    static constexpr int chooseDirPageIndex = 2;
    static constexpr int chooseNamePageIndex = 3;
    static constexpr int finishPageIndex = 4;
    static constexpr int DIR_ROLE = 0x0100 + 4;
    static constexpr int LABEL_ROLE = 0x0100 + 5;

    AddFileBackupLocation(const QString& actionVerb, const QString& actionVerbCapitalPlural,
                          const QString& actionDescription, const QString& titleString,
                          AddLocationServices services, QWidget* parent = nullptr);

    // Prepares the wizard for a drive that has just arrived; show it only when this is true.
    bool setFoundDriveMode(const FilePath& drive);
    // The first moves of the wizard (found-drive mode starts past the drive page); run when shown.
    void load();

    PageWizard* wizard;
    QRadioButton* driveRadio;
    QRadioButton* dirRadio;
    QListWidget* listView1;
    QLineEdit* locationDirectory;
    QPushButton* button1;
    QLabel* backupsRealLocLabel;
    QLabel* backupsRealLoc;
    QLineEdit* locationName;
    QCheckBox* fullSyncCheckBox;
    QLabel* linkLabel1;
    QLabel* backupsRealLocLabel2;
    QLabel* backupsRealLoc2;

    bool isDriveMode() const { return driveMode; }
    const FilePath& getChosenDir() const { return chosenDir; }
    bool getDontShowNamePage() const { return dontShowNamePage; }

protected:
    // False: stay on the page. Sets dontShowNamePage when an existing location will be reloaded.
    virtual bool Prepare(const FilePath& chosenDir, bool driveMode, bool& dontShowNamePage) = 0;
    virtual void Finished(const QString& locationName, bool fullSyncMode) = 0;
    void showEvent(QShowEvent* event) override;

    AddLocationServices services;

private:
    bool beforeSwitch(int from, int& to, bool forward);
    void afterSwitch(int index);
    bool preparation(int& to);
    void refillDrives();
    void folderTextChanged(const QString& text);

    bool driveMode = false;
    FilePath chosenDir;
    bool dontShowNamePage = false;
    bool newDriveSpottedMode = false;
    bool skipToChooseName = false;
    bool skipToEnd = false;
    bool ignoreActionsDuringPageChange = false;
    bool loaded = false;
};

// The disk-location form: prepares with the core's adder and creates the location on Finish.
class AddFileBackupLocationImpl : public AddFileBackupLocation {
    Q_OBJECT
public:
    // create makes (or reloads) the location the adder's last preparation settled on.
    AddFileBackupLocationImpl(AddLocationServices services, std::unique_ptr<AddFileSystemLocationBase> adder,
                              std::function<bool(const std::string& name, bool fullSync)> create,
                              QWidget* parent = nullptr);

    // The preparation shared with the export dialogs: prepare, then ask by its result.
    static bool PrepareUIMessage(const FilePath& chosenDir, bool driveMode,
                                 AddFileSystemLocationBase* preparer, bool& dontShowNamePage,
                                 const QString& locAlreadyExistsStr, const QString& locAlreadyExistsButtonStr,
                                 DialogPrompts* prompts);

    AddFileSystemLocationBase* getAdder() const { return adder.get(); }

protected:
    bool Prepare(const FilePath& chosenDir, bool driveMode, bool& dontShowNamePage) override;
    void Finished(const QString& locationName, bool fullSyncMode) override;

private:
    std::unique_ptr<AddFileSystemLocationBase> adder;
    std::function<bool(const std::string&, bool)> create;
};

// Asks what kind of location to add: a buddy, or a drive or folder.
class AddBackupLocation : public QDialog {
    Q_OBJECT
public:
    // openBuddyWizard shows the add-buddy wizard owned by the parent and returns whether the user
    // asked to add another; openDriveWizard shows the drive wizard owned by the parent.
    AddBackupLocation(DialogPrompts* prompts, std::function<bool(QWidget* parent)> openBuddyWizard,
                      std::function<void(QWidget* parent)> openDriveWizard, QWidget* parent = nullptr);

    int ShowDialog(QWidget* parent);
    void addBuddy();
    void addDrive();

    QPushButton* button3;
    QLabel* linkLabel3;
    QPushButton* button4;
    QLabel* linkLabel4;

private:
    DialogPrompts* prompts;
    std::function<bool(QWidget*)> openBuddyWizard;
    std::function<void(QWidget*)> openDriveWizard;
    QWidget* owner = nullptr;
};

} // namespace Velmora::Frontend
