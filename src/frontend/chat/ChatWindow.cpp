/*
 * Shows buddy conversations in windows and passes typed text on to a callback. Text from the
 * message box leaves as the MessageEntered signal, which ChatWindowHandler forwards to its send
 * function; the window does not add the line itself, that happens when chatSent is called.
 * Incoming text enters through chatReceived, and both paths end in SetMessage. The handler's map
 * holds the open windows by buddy name, and a window's destruction removes its entry. The
 * handler's startChat, chatSent and chatReceived must be called on the owner's thread.
 */
#include "frontend/chat/ChatWindow.h"

#include "frontend/widgets/DotNetUtils.h"
#include "platform/Exceptions.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

namespace Velmora::Frontend {

ChatWindow::ChatWindow(const QString& my, const QString& buddy, QWidget* parent)
    : QDialog(parent), myUsername(my), buddyUsername(buddy) {
    DotNetUtils::setupForm(*this);
    setObjectName("ChatWindow");
    setWindowTitle(buddy + " - Chat");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QHBoxLayout();
    auto* to = new QLabel("To:", this);
    to->setObjectName("label1");
    heading->addWidget(to);
    auto* name = new QLabel(buddy, this);
    name->setObjectName("buddyName");
    // A label guesses the format by default, so a buddy name that looks like markup would
    // otherwise be rendered as such.
    name->setTextFormat(Qt::PlainText);
    DotNetUtils::fontMakeBold(*name);
    heading->addWidget(name);
    heading->addStretch();
    layout->addLayout(heading);
    conversationWindow = new QTextEdit(this);
    conversationWindow->setObjectName("conversationWindow");
    conversationWindow->setReadOnly(true);
    conversationWindow->setAcceptRichText(false);
    layout->addWidget(conversationWindow, 1);
    auto* bottom = new QHBoxLayout();
    messageTextBox = new QPlainTextEdit(this);
    messageTextBox->setObjectName("messageTextBox");
    messageTextBox->setMaximumHeight(70);
    // The filter sees keys before the text box does, which lets Enter send instead of adding a
    // line.
    messageTextBox->installEventFilter(this);
    bottom->addWidget(messageTextBox, 1);
    sendButton = new QPushButton("Send", this);
    sendButton->setObjectName("sendButton");
    connect(sendButton, &QPushButton::clicked, this, [this] { send(); });
    bottom->addWidget(sendButton);
    layout->addLayout(bottom);
    resize(420, 320);
    // Needs the final size, so it follows resize. With a parent at (100,100) of 800x600 its centre
    // is (499,399), this window's own is (209,159), and the top left corner lands at (290,240).
    if (parent)
        move(parent->geometry().center() - rect().center());
}

// Return and the keypad's Enter both send. Returning true swallows the key, so the text box does
// not add a line break to the box just cleared; returning false lets Shift+Enter through as a
// normal line break.
bool ChatWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == messageTextBox && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            lastKeyWasShiftEnter = (key->modifiers() & Qt::ShiftModifier) != 0;
            if (lastKeyWasShiftEnter)
                return false; // a new line in the text
            send();
            return true;
        }
        lastKeyWasShiftEnter = false;
    }
    return QDialog::eventFilter(watched, event);
}

// Empty text sends nothing. The text is copied before the box is cleared, and the box is already
// empty when the signal's receivers run.
void ChatWindow::send() {
    const QString text = messageTextBox->toPlainText();
    if (text.isEmpty())
        return;
    messageTextBox->clear();
    emit MessageEntered(this, text);
}

void ChatWindow::SetMessage(const QString& sender, const QString& text) {
    // A call from another thread is posted to the window's own thread, since widgets may be
    // touched only there. With the window as context, Qt drops the posted call if the window is
    // gone by then.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, sender, text] { SetMessage(sender, text); }, Qt::QueuedConnection);
        return;
    }
    // A cursor of its own leaves the user's selection in the view alone.
    QTextCursor cursor(conversationWindow->document());
    cursor.movePosition(QTextCursor::End);
    // The first message goes into the block an empty document already has; starting a new block
    // there would leave a blank line on top.
    if (!conversationWindow->document()->isEmpty())
        cursor.insertBlock();
    QTextCharFormat nameFormat;
    nameFormat.setForeground(sender == myUsername ? QColor(Qt::blue) : QColor(Qt::red));
    cursor.insertText(sender + ": ", nameFormat);
    // The fresh format ends the name's colour, which the text would otherwise take over.
    cursor.insertText(text, QTextCharFormat());
    conversationWindow->verticalScrollBar()->setValue(conversationWindow->verticalScrollBar()->maximum());
    messageTextBox->setFocus();
}

ChatWindowHandler::ChatWindowHandler(QWidget* owner, QString my,
                                     std::function<void(const QString&, const QString&)> sendMessage)
    : owner(owner), myUsername(std::move(my)), send(std::move(sendMessage)) {}

// Disconnects before deleting: the destroyed handler set in findOrCreate erases from this same map
// and would invalidate the iterator of the running loop.
ChatWindowHandler::~ChatWindowHandler() {
    for (auto& entry : windows) {
        QObject::disconnect(entry.second, nullptr, nullptr, nullptr);
        delete entry.second;
    }
}

// Without an owner the application object's thread counts as the right one. The method name only
// goes into the exception text.
void ChatWindowHandler::requireOwnerThread(const char* method) const {
    QObject* threadOf =
        owner ? static_cast<QObject*>(owner) : static_cast<QObject*>(QCoreApplication::instance());
    if (QThread::currentThread() != threadOf->thread())
        THROW_EXCEPTION(Exception(std::string("Invoke was required in ChatWindowHandler::") + method));
}

ChatWindow* ChatWindowHandler::windowOf(const QString& buddy) const {
    auto found = windows.find(buddy);
    return found == windows.end() ? nullptr : found->second;
}

ChatWindow* ChatWindowHandler::findOrCreate(const QString& buddy) {
    if (ChatWindow* open = windowOf(buddy))
        return open;
    auto* window = new ChatWindow(myUsername, buddy, owner);
    // Makes closing delete the window, which triggers the destroyed handler below.
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Closing forgets the window: the next message opens a new one.
    QObject::connect(window, &QObject::destroyed, [this, buddy] { windows.erase(buddy); });
    QObject::connect(window, &ChatWindow::MessageEntered, [this](ChatWindow* from, const QString& text) {
        if (send)
            send(from->getBuddyUsername(), text);
    });
    windows[buddy] = window;
    window->show();
    return window;
}

// Brings the window to the front and gives it the keyboard, as the user asked for it; chatSent and
// chatReceived only raise it.
ChatWindow* ChatWindowHandler::startChat(const QString& buddy) {
    requireOwnerThread("startChat");
    ChatWindow* window = findOrCreate(buddy);
    window->raise();
    window->activateWindow();
    return window;
}

void ChatWindowHandler::chatSent(const QString& buddy, const QString& text) {
    requireOwnerThread("chatSent");
    ChatWindow* window = findOrCreate(buddy);
    window->raise();
    // Passing the own name as sender is what gives the line its blue name.
    window->SetMessage(myUsername, text);
}

void ChatWindowHandler::chatReceived(const QString& sender, const QString& text) {
    requireOwnerThread("chatReceived");
    ChatWindow* window = findOrCreate(sender);
    window->raise();
    window->SetMessage(sender, text);
}

} // namespace Velmora::Frontend
