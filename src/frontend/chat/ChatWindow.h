#pragma once
// The buddy chat's windows: ChatWindow is one conversation, ChatWindowHandler keeps one window
// per buddy and opens one when a message arrives for a buddy without a window. Both live on the
// user-interface thread.

#include <QDialog>
#include <QString>
#include <functional>
#include <map>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;

namespace Velmora::Frontend {

class ChatWindow : public QDialog {
    Q_OBJECT
public:
    ChatWindow(const QString& myUsername, const QString& buddyUsername, QWidget* parent = nullptr);

    // Adds a line "sender: text" (the name in blue for the own user, red for the buddy); the text
    // is shown exactly as written, never read as markup.
    void SetMessage(const QString& sender, const QString& text);

    const QString& getMyUsername() const { return myUsername; }
    const QString& getBuddyUsername() const { return buddyUsername; }
    QTextEdit* conversation() const { return conversationWindow; }
    QPlainTextEdit* messageBox() const { return messageTextBox; }
    QPushButton* sendButtonWidget() const { return sendButton; }

signals:
    void MessageEntered(ChatWindow* window, const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void send();

    QString myUsername;
    QString buddyUsername;
    bool lastKeyWasShiftEnter = false;
    QTextEdit* conversationWindow;
    QPlainTextEdit* messageTextBox;
    QPushButton* sendButton;
};

class ChatWindowHandler {
public:
    // send: how a typed message leaves (the chat client's SendChatMessage).
    ChatWindowHandler(QWidget* owner, QString myUsername,
                      std::function<void(const QString& buddy, const QString& text)> send);
    ~ChatWindowHandler();
    ChatWindowHandler(const ChatWindowHandler&) = delete;
    ChatWindowHandler& operator=(const ChatWindowHandler&) = delete;

    // These run on the owner's thread; elsewhere they throw.
    ChatWindow* startChat(const QString& buddy);
    void chatSent(const QString& buddy, const QString& text);
    void chatReceived(const QString& sender, const QString& text);

    // The open window of the buddy, or null.
    ChatWindow* windowOf(const QString& buddy) const;
    size_t windowCount() const { return windows.size(); }

private:
    ChatWindow* findOrCreate(const QString& buddy);
    void requireOwnerThread(const char* method) const;

    QWidget* owner;
    QString myUsername;
    std::function<void(const QString&, const QString&)> send;
    std::map<QString, ChatWindow*> windows;
};

} // namespace Velmora::Frontend
