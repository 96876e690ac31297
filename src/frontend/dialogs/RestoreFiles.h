#pragma once
// The restore wizard, one of the main window's views: step 1 picks backed-up files and folders
// from a tree, step 2 chooses where to put them and which backup to take, step 3 shows the
// restore running under the busy dialog and how it ended. The same worker runs the restores that
// the backups view starts with the options dialog.

#include "frontend/dialogs/DialogServices.h"
#include "frontend/dialogs/RestoreEngine.h"
#include "frontend/dialogs/RestoreFilesOptions.h"
#include "frontend/dialogs/RestoreFilesWhich.h"

#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

namespace Velmora::Frontend {

struct RestoreServices {
    DialogServices dialogs;
    RestoreEngine* engine = nullptr;
    FileSystemListState* state = nullptr;
    // The names of the backup locations not yet in sync (empty: all are); unset: no backup manager.
    std::function<std::vector<QString>()> locationsNotInSync;
};

// Step 3's panel: a picture, the state's text and the problems of a finished restore.
class RestoreFilesInProgress1 : public QWidget {
    Q_OBJECT
public:
    explicit RestoreFilesInProgress1(QWidget* parent = nullptr);
    QLabel* picture;
    QLabel* text;
    QPlainTextEdit* resultBox;
};

class RestoreFiles : public QWidget {
    Q_OBJECT
public:
    // The argument of one restore: the selection of the wizard's tree, or the two lists.
    struct RecoverFilesThreadDetails {
        std::vector<FilePath> files;
        std::vector<FilePath> directories;
        RestoreFilesWhich* whichFiles = nullptr;
        std::optional<QString> rootDir;
        std::optional<QString> recoverTo;
        std::optional<QDateTime> date;
        QWidget* parentForm = nullptr;
    };

    explicit RestoreFiles(RestoreServices services, QWidget* parent = nullptr);

    // Back to step 1 with the tree rebuilt; nothing while a restore runs.
    void Reset();
    // Backed-up folders changed: the tree is brought up to date while it shows. Any thread.
    void directoriesChanged(const std::vector<FilePath>& folders);

    // Runs the restore under the busy dialog; null on success, else the text to show.
    static std::optional<QString> DoRestore(const RecoverFilesThreadDetails& details,
                                            const RestoreServices& services);
    // Asks about too-long targets (declining sets cancelled and restores nothing), then runs.
    static std::vector<RestoreProblem> recoverFilesHelper(RestoreRun& restore, bool& cancelled,
                                                          DialogPrompts* prompts,
                                                          ActivityAndProgressCallback* progress);
    // The result text of a restore's problems; null when there were none and it was not cancelled.
    static std::optional<QString> resultText(const std::vector<RestoreProblem>& problems, bool cancelled);
    // A restore of the backups view's chosen files and folders, with the options dialog.
    static void restoreFilesAndDirs(QWidget* parent, const std::vector<FilePath>& files,
                                    const std::vector<FilePath>& dirs,
                                    const std::optional<QString>& sourceRoot, bool keepOnTop,
                                    const RestoreServices& services,
                                    const std::function<void(RestoreFilesOptionsDialog&)>& beforeShow = {});

    int currentPage() const { return page; }
    QLabel* titleLabel() const { return label1; }
    QPushButton* actionButton() const { return action; }
    QLabel* backLink() const { return back; }
    RestoreFilesWhich* whichFiles() const { return WhichFiles; }
    RestoreFilesOptions* options() const { return Options; }
    RestoreFilesInProgress1* progressPanel() const { return lastPanel; }
    QGroupBox* syncWarning() const { return syncGroup; }
    QLabel* syncNames() const { return syncRow; }
    void updateSyncWarning();

private:
    void showPage(int newPage);
    void onAction();
    void finish();

    RestoreServices services;
    int page = 0;
    bool restoring = false; // finish() is running the restore under the busy dialog
    QLabel* label1;
    QPushButton* action;
    QLabel* back;
    QStackedWidget* panels;
    RestoreFilesWhich* WhichFiles = nullptr;
    RestoreFilesOptions* Options = nullptr;
    RestoreFilesInProgress1* lastPanel = nullptr;
    QGroupBox* syncGroup;
    QLabel* syncRow;
    QTimer buddiesSyncedTimer;
};

} // namespace Velmora::Frontend
