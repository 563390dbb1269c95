#pragma once

#include <QStyledItemDelegate>

// Draws a row of the window's list of items: the item's path on the first line, its state
// and result or error on the second, shortened in the middle when they are too long for the
// row, so both the start of a path and its last names stay in view; below them a failure's
// cause in full, each of its lines wrapped where the row ends: between words, and inside a
// word (a long path) only where the word alone is wider than the row. The whole texts are also
// in the row's tool tip.
class RunItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit RunItemDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The lines a row shows, before they are shortened or wrapped: path, summary, the
    // cause's lines.
    static QStringList lines(const QModelIndex &index);
    // The path and the summary as they are drawn in `width` pixels with the font's metrics.
    static QStringList elidedLines(const QModelIndex &index, const QFontMetrics &metrics,
                                   int width);

    // The cause's lines as they are drawn in `width` pixels with the font, wrapped.
    static QStringList wrappedCause(const QModelIndex &index, const QFont &font, int width);

private:
    // The room a row's text has beside its margins and indentation, in a row `rowWidth`
    // wide.
    static QRect textRect(const QRect &row, const QModelIndex &index);
};
