/*
 * Builds labels and spin boxes as children of the widget passed in, so Qt deletes them with it;
 * callers keep plain pointers, which they place in a layout and need not delete.
 */
#pragma once
// The small control makers that the options dialog's pages share.

#include <QLabel>
#include <QSpinBox>
#include <QString>
#include <QWidget>

namespace Velmora::Frontend::OptionsDialogControls {

inline QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

inline QSpinBox* numberBox(QWidget* parent, const char* name, int minimum, int maximum, int step = 1) {
    auto* box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(minimum, maximum);
    box->setSingleStep(step);
    box->setGroupSeparatorShown(true);
    return box;
}

} // namespace Velmora::Frontend::OptionsDialogControls
