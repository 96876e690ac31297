#pragma once
// Names every text of a shown window that its control cuts off: a label narrower than its text, a
// column narrower than its heading or one of its cells, a tile of a list narrower than a line of
// its text or cut by the list's edge. The widths come from the font's metrics, never from pixels.

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QString>
#include <QStyle>
#include <QTextDocument>
#include <QTreeView>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace Velmora::Testing {

inline int widestLine(const QFontMetrics& metrics, const QString& text) {
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

inline QString plainTextOf(const QLabel& label) {
    if (label.textFormat() == Qt::PlainText ||
        (label.textFormat() == Qt::AutoText && !Qt::mightBeRichText(label.text())))
        return label.text();
    QTextDocument document;
    document.setDefaultFont(label.font());
    document.setHtml(label.text());
    return document.toPlainText();
}

inline QString clipNote(const QWidget& widget, const QString& what, const QString& text, int needed,
                        int has) {
    return QString::fromLatin1(widget.metaObject()->className()) + QStringLiteral(" ") + widget.objectName() +
           QStringLiteral(" ") + what + QStringLiteral(" \"") + text + QStringLiteral("\" needs ") +
           QString::number(needed) + QStringLiteral(" px, has ") + QString::number(has);
}

inline void checkLabel(const QLabel& label, std::vector<QString>& found) {
    if (!label.pixmap().isNull())
        return;
    const QString text = plainTextOf(label);
    if (text.trimmed().isEmpty())
        return;
    if (label.wordWrap()) {
        // A wrapping label is cut when its lines need more height than it has.
        const int needed = label.heightForWidth(label.width());
        if (needed > label.height())
            found.push_back(
                clipNote(label, QStringLiteral("wrapped label (height)"), text, needed, label.height()));
        return;
    }
    const int needed = widestLine(label.fontMetrics(), text);
    const int has = label.contentsRect().width() - 2 * label.margin() - std::max(0, label.indent());
    if (needed > has)
        found.push_back(clipNote(label, QStringLiteral("label"), text, needed, has));
}

inline void checkColumns(const QTreeView& view, std::vector<QString>& found) {
    const QHeaderView* header = view.header();
    const QAbstractItemModel* model = view.model();
    if (!model)
        return;
    for (int column = 0; column < model->columnCount(); ++column) {
        if (view.isColumnHidden(column))
            continue;
        const QString heading = model->headerData(column, Qt::Horizontal).toString();
        if (!header->isHidden() && !heading.isEmpty()) {
            // The heading's text with the section's margins, as the header lays it out.
            const int needed =
                header->fontMetrics().horizontalAdvance(heading) +
                2 * (header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header) + 1);
            if (needed > header->sectionSize(column))
                found.push_back(
                    clipNote(view, QStringLiteral("heading"), heading, needed, header->sectionSize(column)));
        }
        // Each cell of the top rows and of their shown children.
        std::vector<QModelIndex> parents{QModelIndex()};
        int checked = 0;
        while (!parents.empty() && checked < 500) {
            const QModelIndex parent = parents.back();
            parents.pop_back();
            for (int row = 0; row < model->rowCount(parent) && checked < 500; ++row, ++checked) {
                const QModelIndex index = model->index(row, column, parent);
                const QString text = index.data(Qt::DisplayRole).toString();
                if (!text.isEmpty()) {
                    const int needed = view.sizeHintForIndex(index).width();
                    const int has = view.visualRect(index).width();
                    if (has > 0 && needed > has)
                        found.push_back(clipNote(view, QStringLiteral("cell"), text, needed, has));
                }
                const QModelIndex first = model->index(row, 0, parent);
                if (view.isExpanded(first))
                    parents.push_back(first);
            }
        }
    }
}

// The tiles of an icon list: each line of a tile's text within the tile, and a tile that begins
// inside the list's view wholly inside it (the list scrolls to the others).
inline void checkTiles(const QListView& view, std::vector<QString>& found) {
    const QAbstractItemModel* model = view.model();
    if (!model || view.viewMode() != QListView::IconMode)
        return;
    const QRect visible = view.viewport()->rect();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row, 0);
        const QRect tile = view.visualRect(index);
        if (tile.isEmpty() || tile.left() >= visible.right() || tile.right() < visible.left())
            continue;
        const QString text = index.data(Qt::DisplayRole).toString();
        // The tile's text is drawn between the item's margins.
        const int margin = view.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &view) + 1;
        const int needed = widestLine(view.fontMetrics(), text) + 2 * margin;
        if (needed > tile.width())
            found.push_back(clipNote(view, QStringLiteral("tile"), text, needed, tile.width()));
        const int shown = std::min(tile.right(), visible.right()) - std::max(tile.left(), visible.left()) + 1;
        if (shown < tile.width())
            found.push_back(
                clipNote(view, QStringLiteral("tile (cut by the list's edge)"), text, tile.width(), shown));
    }
}

// Every shown label, column and tile in the window (hidden ones are not on screen).
inline std::vector<QString> clippedTexts(QWidget& root) {
    std::vector<QString> found;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (!widget->isVisible())
            continue;
        if (auto* label = qobject_cast<QLabel*>(widget))
            checkLabel(*label, found);
        else if (auto* tree = qobject_cast<QTreeView*>(widget))
            checkColumns(*tree, found);
        else if (auto* list = qobject_cast<QListView*>(widget))
            checkTiles(*list, found);
    }
    return found;
}

} // namespace Velmora::Testing
