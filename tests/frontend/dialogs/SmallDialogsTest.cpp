/*
 * Drives three small dialogs with simulated mouse and key events and checks their widgets and the
 * answers they leave behind. Most tests show a dialog without blocking, wait until its window is
 * exposed, and only then send input, because clicks are aimed at on-screen positions. The
 * cancelling test instead runs the blocking exec() and acts from a timer. Where an index is
 * chosen, two results are compared: the dialog's own result member and the accepted or rejected
 * code kept by QDialog.
 */
#include "frontend/dialogs/SmallDialogs.h"

#include "frontend/support/QtTestEnvironment.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace Velmora::Frontend {
namespace {

TEST(SmallDialogs, MultipleChoiceConfirmsOnlyASelectionAndGivesItsIndex) {
    MultipleChoiceDialog dialog({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")},
                                QStringLiteral("<b>Pick</b> one"), QStringLiteral("Choose a computer"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Choose a computer"));
    EXPECT_EQ(dialog.messageLabel->textFormat(), Qt::PlainText);
    // -1 stands for no choice, so it must already hold before anything is clicked.
    EXPECT_EQ(dialog.result, -1);
    EXPECT_FALSE(dialog.okButton->isEnabled());
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));

    // A list item is not a widget, so the click goes to the viewport at the centre of the item's
    // rectangle.
    QListWidgetItem* second = dialog.listBox1->item(1);
    QTest::mouseClick(dialog.listBox1->viewport(), Qt::LeftButton, {},
                      dialog.listBox1->visualItemRect(second).center());
    EXPECT_TRUE(dialog.okButton->isEnabled());
    // Deselecting (Ctrl+click) turns OK off again.
    QTest::mouseClick(dialog.listBox1->viewport(), Qt::LeftButton, Qt::ControlModifier,
                      dialog.listBox1->visualItemRect(second).center());
    EXPECT_TRUE(dialog.listBox1->selectedItems().isEmpty());
    EXPECT_FALSE(dialog.okButton->isEnabled());

    // Indexes count from zero, so confirming the third entry must give 2.
    QListWidgetItem* third = dialog.listBox1->item(2);
    QTest::mouseClick(dialog.listBox1->viewport(), Qt::LeftButton, {},
                      dialog.listBox1->visualItemRect(third).center());
    Testing::saveScreenshot(dialog, QStringLiteral("MultipleChoiceDialog"));
    QTest::mouseClick(dialog.okButton, Qt::LeftButton);
    EXPECT_EQ(dialog.result, 2);
    // The result member hides the QDialog function of the same name, hence the qualified call.
    EXPECT_EQ(dialog.QDialog::result(), QDialog::Accepted);
}

TEST(SmallDialogs, ClosingOrCancellingMultipleChoiceGivesMinusOne) {
    for (bool byCloseBox : {true, false}) {
        MultipleChoiceDialog dialog({QStringLiteral("only")}, QStringLiteral("Pick"),
                                    QStringLiteral("Corvane"));
        // Queued before exec() because that call blocks; the zero timer fires once its event loop
        // runs. A row is selected first, so the -1 below shows that cancelling discards a
        // selection, not merely that none was made.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.listBox1->setCurrentRow(0);
            if (byCloseBox)
                dialog.close();
            else
                QTest::mouseClick(dialog.cancelButton, Qt::LeftButton);
        });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
        EXPECT_EQ(dialog.result, -1) << byCloseBox;
    }
}

TEST(SmallDialogs, TextInputGivesTheTypedTextAndItsResult) {
    TextInputDialog dialog(QStringLiteral("Rename"), QStringLiteral("New <i>name</i>:"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Rename"));
    // The tags must survive literally in the caption, which the plain text format then shows as
    // typed.
    EXPECT_EQ(dialog.captionLabel->text(), QStringLiteral("New <i>name</i>:"));
    EXPECT_EQ(dialog.captionLabel->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog.textBox->text().isEmpty());
    QTest::keyClicks(dialog.textBox, QStringLiteral("laptop"));
    Testing::saveScreenshot(dialog, QStringLiteral("TextInputDialog"));
    // Return pressed inside the text box must accept the dialog without a click on a button.
    QTest::keyClick(dialog.textBox, Qt::Key_Return);
    EXPECT_EQ(dialog.QDialog::result(), QDialog::Accepted);
    EXPECT_EQ(dialog.text(), QStringLiteral("laptop"));

    TextInputDialog cancelled(QStringLiteral("Rename"), QStringLiteral("New name:"));
    cancelled.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cancelled));
    QTest::keyClick(cancelled.textBox, Qt::Key_Escape);
    EXPECT_EQ(cancelled.QDialog::result(), QDialog::Rejected);
}

TEST(SmallDialogs, LongTextScrollsSidewaysInsteadOfWrapping) {
    // 400 characters without a space are meant to be wider than the window, so the horizontal
    // scroll bar gets a range above 0.
    const QString longLine = QString(400, QLatin1Char('x'));
    DialogWithTextBox dialog(QStringLiteral("The log"), longLine + QStringLiteral("\nsecond line"));
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Corvane"));
    EXPECT_TRUE(dialog.textBox1->isReadOnly());
    EXPECT_EQ(dialog.textBox1->lineWrapMode(), QPlainTextEdit::NoWrap);
    // One line break gives exactly two lines; wrapping the long one would raise this count.
    EXPECT_EQ(dialog.textBox1->document()->lineCount(), 2);
    EXPECT_GT(dialog.textBox1->horizontalScrollBar()->maximum(), 0);
    EXPECT_TRUE(dialog.findChild<QLabel*>(QStringLiteral("detailsLabel"))->text() ==
                QStringLiteral("Details:"));
    Testing::saveScreenshot(dialog, QStringLiteral("DialogWithTextBox"));
}

} // namespace
} // namespace Velmora::Frontend
