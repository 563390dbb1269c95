#include "runitemdelegate.h"

#include "runitemmodel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

namespace {

constexpr int Margin = 4;
// How far an app of a batch is set in below its directory.
constexpr int Indent = 20;

QColor stateColor(RunItemModel::State state, const QPalette &palette)
{
    switch (state) {
    case RunItemModel::Done:
        return QColor(Qt::darkGreen);
    case RunItemModel::Failed:
        return QColor(Qt::darkRed);
    default:
        return palette.color(QPalette::Text);
    }
}

} // namespace

RunItemDelegate::RunItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent)
{
}

QStringList RunItemDelegate::lines(const QModelIndex &index)
{
    QStringList result;
    result << index.data(RunItemModel::PathRole).toString()
           << index.data(RunItemModel::SummaryRole).toString();
    const QString cause = index.data(RunItemModel::CauseRole).toString();
    if (!cause.isEmpty())
        result << cause.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return result;
}

QStringList RunItemDelegate::elidedLines(const QModelIndex &index, const QFontMetrics &metrics,
                                         int width)
{
    return {metrics.elidedText(index.data(RunItemModel::PathRole).toString(), Qt::ElideMiddle,
                               width),
            metrics.elidedText(index.data(RunItemModel::SummaryRole).toString(),
                               Qt::ElideMiddle, width)};
}

QRect RunItemDelegate::textRect(const QRect &row, const QModelIndex &index)
{
    const int indent = index.data(RunItemModel::DepthRole).toInt() * Indent;
    return row.adjusted(Margin + indent, Margin, -Margin, -Margin);
}

QStringList RunItemDelegate::wrappedCause(const QModelIndex &index, const QFont &font, int width)
{
    QStringList wrapped;
    const QString cause = index.data(RunItemModel::CauseRole).toString();
    if (cause.isEmpty() || width <= 0)
        return wrapped;
    // Words stay whole where they fit; a path has no spaces to break at, so a word wider
    // than the row breaks where the row ends.
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const QString &line : cause.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QTextLayout layout(line, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine piece = layout.createLine(); piece.isValid();
             piece = layout.createLine()) {
            piece.setLineWidth(width);
            wrapped << line.mid(piece.textStart(), piece.textLength());
        }
        layout.endLayout();
    }
    return wrapped;
}

void RunItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    // The background and selection as the style draws them, without the text.
    opt.text.clear();
    const QWidget *widget = option.widget;
    QStyle *style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);

    const QRect rect = textRect(option.rect, index);
    const bool selected = option.state & QStyle::State_Selected;
    const auto state = RunItemModel::State(index.data(RunItemModel::StateRole).toInt());
    const QColor plain = option.palette.color(selected ? QPalette::HighlightedText
                                                       : QPalette::Text);
    const QColor colored = selected ? plain : stateColor(state, option.palette);

    painter->save();
    // The path, in bold for a path of the run.
    QFont pathFont = option.font;
    pathFont.setBold(index.data(RunItemModel::DepthRole).toInt() == 0);
    const QFontMetrics pathMetrics(pathFont);
    painter->setFont(pathFont);
    painter->setPen(plain);
    painter->drawText(QRect(rect.left(), rect.top(), rect.width(), pathMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      elidedLines(index, pathMetrics, rect.width()).first());
    int y = rect.top() + pathMetrics.height();

    // The state and the result or error, then the cause.
    const QFontMetrics metrics(option.font);
    painter->setFont(option.font);
    painter->setPen(colored);
    painter->drawText(QRect(rect.left(), y, rect.width(), metrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                      elidedLines(index, metrics, rect.width()).last());
    y += metrics.height();
    for (const QString &line : wrappedCause(index, option.font, rect.width())) {
        painter->drawText(QRect(rect.left(), y, rect.width(), metrics.height()),
                          Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += metrics.height();
    }
    painter->restore();
}

QSize RunItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    // The row is as wide as the list's viewport: a row never asks for more, its texts are
    // shortened or wrapped instead.
    QRect row = option.rect;
    if (const auto *view = qobject_cast<const QAbstractItemView *>(option.widget))
        row.setWidth(view->viewport()->width());
    const QFontMetrics metrics(option.font);
    QFont pathFont = option.font;
    pathFont.setBold(true);
    const int causeLines = wrappedCause(index, option.font, textRect(row, index).width()).size();
    // The path, the summary and the cause's lines.
    const int height = QFontMetrics(pathFont).height() + metrics.height() * (1 + causeLines);
    return QSize(0, height + 2 * Margin);
}
