/*
 * Shows named message boxes and remembers their answers. The manager holds definitions and
 * remembered answers under one mutex; to show a box it copies the definition, returns a remembered
 * answer if one applies, and otherwise runs a modal dialog and reads the answer from it. The
 * dialog stores the answer of the button clicked, or a fallback when it is closed. Remembered
 * answers are loaded from and saved to an XML file.
 */
#include "frontend/widgets/MessageBoxEx.h"

#include "frontend/widgets/DotNetUtils.h"
#include "frontend/window/QtPlatformSetup.h"
#include "platform/Logging.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSaveFile>
#include <QStyle>
#include <QVBoxLayout>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace Velmora::Frontend {

// Builds the box from its definition: icon and text side by side, then the optional check box,
// then the buttons. The check box pointer stays null when the definition has no text for it, which
// the methods below test for.
MessageBoxEx::MessageBoxEx(const MessageBoxDefinition& definition, bool richText, QWidget* owner)
    : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    DotNetUtils::setupForm(*this);
    setWindowTitle(definition.caption);
    setObjectName(QStringLiteral("MessageBoxEx_") + definition.name);
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout();
    QStyle::StandardPixmap picture = QStyle::SP_MessageBoxInformation;
    if (definition.icon == MessageBoxIcon::Question)
        picture = QStyle::SP_MessageBoxQuestion;
    else if (definition.icon == MessageBoxIcon::Warning)
        picture = QStyle::SP_MessageBoxWarning;
    if (definition.icon != MessageBoxIcon::None) {
        auto* icon = new QLabel(this);
        icon->setPixmap(style()->standardIcon(picture).pixmap(32, 32));
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon);
    }
    textLabel = new QLabel(this);
    textLabel->setObjectName(QStringLiteral("textLabel"));
    // Plain text shows any markup in the message literally instead of interpreting it.
    textLabel->setTextFormat(richText ? Qt::RichText : Qt::PlainText);
    textLabel->setText(definition.text);
    textLabel->setWordWrap(true);
    textLabel->setMinimumWidth(320);
    textLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(textLabel, 1);
    layout->addLayout(row);
    if (!definition.rememberText.isEmpty()) {
        remember = new QCheckBox(definition.rememberText, this);
        remember->setObjectName(QStringLiteral("rememberCheckBox"));
        layout->addWidget(remember);
    }
    auto* buttons = new QDialogButtonBox(this);
    bool first = true;
    for (const MessageBoxButton& button : definition.buttons) {
        // ActionRole buttons do not close the box by themselves; the click handler below stores
        // the answer and then accepts.
        QPushButton* pushButton = buttons->addButton(button.text, QDialogButtonBox::ActionRole);
        // The first button is the default, pressed by Enter.
        if (first)
            pushButton->setDefault(true);
        first = false;
        // The answer is captured by value, because a click comes long after the loop and may not
        // rely on the definition.
        const QString answer = button.answer;
        connect(pushButton, &QPushButton::clicked, this, [this, answer] {
            chosen = answer;
            accept();
        });
    }
    // Closing the box answers as its last button does ("No", "Cancel"), or "OK" for a one-button box.
    escapeAnswer = definition.buttons.empty() ? QStringLiteral("OK") : definition.buttons.back().answer;
    layout->addWidget(buttons);
    // Ties the dialog to its layout's preferred size, so the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Escape and the window's close button arrive here. With the buttons Yes and No, closing the box
// gives the last one's answer, No; an answer already chosen is kept.
void MessageBoxEx::reject() {
    if (chosen.isEmpty())
        chosen = escapeAnswer;
    QDialog::reject();
}

bool MessageBoxEx::rememberTicked() const {
    return remember && remember->isChecked();
}

void MessageBoxEx::setRememberTicked(bool ticked) {
    if (remember)
        remember->setChecked(ticked);
}

QString MessageBoxEx::text() const {
    return textLabel->text();
}

QStringList MessageBoxEx::buttonTexts() const {
    QStringList texts;
    for (QPushButton* button : findChildren<QPushButton*>())
        texts.append(button->text());
    return texts;
}

// The text must match exactly, including any "&" for a shortcut. The click runs the same handler
// as a user's click, so it also closes the box.
bool MessageBoxEx::press(const QString& buttonText) {
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->text() == buttonText) {
            button->click();
            return true;
        }
    }
    return false;
}

// Created on first use and not deleted, so it can still be used while static objects are destroyed
// at exit.
MessageBoxExManager& MessageBoxExManager::instance() {
    static MessageBoxExManager* manager = new MessageBoxExManager();
    return *manager;
}

// Defining a name again replaces the earlier definition; an answer remembered under that name
// stays.
void MessageBoxExManager::define(const MessageBoxDefinition& definition) {
    QMutexLocker guard(&lock);
    boxes.insert(definition.name, definition);
}

void MessageBoxExManager::remove(const QString& name) {
    QMutexLocker guard(&lock);
    boxes.remove(name);
}

bool MessageBoxExManager::isDefined(const QString& name) const {
    QMutexLocker guard(&lock);
    return boxes.contains(name);
}

std::optional<QString> MessageBoxExManager::rememberedAnswer(const QString& name) const {
    QMutexLocker guard(&lock);
    auto found = remembered.constFind(name);
    if (found == remembered.constEnd())
        return std::nullopt;
    return *found;
}

void MessageBoxExManager::forget(const QString& name) {
    QMutexLocker guard(&lock);
    remembered.remove(name);
}

MessageBoxExManager::Shown MessageBoxExManager::show(const QString& name, const std::optional<QString>& text,
                                                     bool topMost, bool richText, QWidget* owner) {
    MessageBoxDefinition definition;
    {
        // The lock covers just the lookup and the copy. It must not be held during exec, whose
        // event loop may run code that calls the manager again and would deadlock on this
        // non-recursive mutex.
        QMutexLocker guard(&lock);
        auto found = boxes.constFind(name);
        // An unknown name is answered with "OK" and no box.
        if (found == boxes.constEnd())
            return Shown{QStringLiteral("OK"), false};
        definition = *found;
        if (definition.useRememberedAnswer) {
            auto answer = remembered.constFind(name);
            if (answer != remembered.constEnd())
                return Shown{*answer, false};
        }
    }
    // The text is replaced in the local copy, so the stored definition keeps its own.
    if (text)
        definition.text = *text;
    if (isRunningWithoutDisplay()) {
        // Nobody can answer without a display: the box's safe answer (its last button) is taken.
        LOG_WARNING("No display to show the message: " + definition.text.toStdString());
        return Shown{definition.buttons.empty() ? QStringLiteral("OK") : definition.buttons.back().answer,
                     false};
    }
    MessageBoxEx box(definition, richText, owner);
    if (topMost)
        box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
    box.exec();
    Shown shown{box.answer(), box.rememberTicked()};
    // If the definition remembers just "Yes", a ticked box answered "No" stores nothing, though
    // the caller still sees rememberTicked as true.
    if (shown.rememberTicked &&
        (definition.rememberedAnswers.isEmpty() || definition.rememberedAnswers.contains(shown.answer))) {
        QMutexLocker guard(&lock);
        remembered.insert(name, shown.answer);
    }
    return shown;
}

void MessageBoxExManager::load(const QString& file) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return;
    QXmlStreamReader reader(&in);
    // Answers are gathered here first and merged after the whole file has parsed, so a damaged
    // file changes nothing. For a name that occurs twice the later entry wins.
    QMap<QString, QString> read;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("choice")) {
            const QString name = reader.attributes().value(QLatin1String("name")).toString();
            const QString answer = reader.attributes().value(QLatin1String("answer")).toString();
            if (!name.isEmpty())
                read.insert(name, answer);
        }
    }
    if (reader.hasError())
        return;
    QMutexLocker guard(&lock);
    // Merges rather than replaces: answers in the file overwrite those with the same name, and
    // others stay.
    for (auto it = read.constBegin(); it != read.constEnd(); ++it)
        remembered.insert(it.key(), it.value());
}

bool MessageBoxExManager::save(const QString& file) const {
    QMap<QString, QString> copy;
    {
        // The copy lets the file be written without holding the lock.
        QMutexLocker guard(&lock);
        copy = remembered;
    }
    // QSaveFile writes beside the file and renames it over the old one on commit.
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QXmlStreamWriter writer(&out);
    writer.setAutoFormatting(true);
    writer.writeStartDocument();
    writer.writeStartElement(QStringLiteral("MessageBoxChoices"));
    for (auto it = copy.constBegin(); it != copy.constEnd(); ++it) {
        writer.writeStartElement(QStringLiteral("choice"));
        writer.writeAttribute(QStringLiteral("name"), it.key());
        writer.writeAttribute(QStringLiteral("answer"), it.value());
        writer.writeEndElement();
    }
    writer.writeEndElement();
    writer.writeEndDocument();
    // Commit fails if an earlier write failed, and the old file then stays in place.
    return out.commit();
}

} // namespace Velmora::Frontend
