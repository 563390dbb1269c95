#pragma once

#include <QStyledItemDelegate>

// Draws a row of the window's list of items: the item's path on the first line, its state
// and result or error on the second, and each line of a failure's cause below. A text too
// long for the row is shortened in the middle, so both the start of a path and its last
// names stay in view; the whole texts are in the row's tool tip.
class RunItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit RunItemDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // The lines a row shows, before they are shortened: path, summary, the cause's lines.
    static QStringList lines(const QModelIndex &index);
    // The lines as they are drawn in `width` pixels with the font's metrics.
    static QStringList elidedLines(const QModelIndex &index, const QFontMetrics &metrics,
                                   int width);

private:
    // The room a row's text has beside its margins and indentation.
    static QRect textRect(const QStyleOptionViewItem &option, const QModelIndex &index);
};
