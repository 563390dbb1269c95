#include "runitemdelegate.h"

#include "runitemmodel.h"

#include <QApplication>
#include <QPainter>

namespace {

constexpr int Margin = 4;
// How far an app of a batch is set in below its directory.
constexpr int Indent = 20;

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
    QStringList result;
    const QStringList all = lines(index);
    for (const QString &line : all)
        result << metrics.elidedText(line, Qt::ElideMiddle, width);
    return result;
}

QRect RunItemDelegate::textRect(const QStyleOptionViewItem &option, const QModelIndex &index)
{
    const int indent = index.data(RunItemModel::DepthRole).toInt() * Indent;
    return option.rect.adjusted(Margin + indent, Margin, -Margin, -Margin);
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

    const QRect rect = textRect(option, index);
    const QFontMetrics metrics(option.font);
    const QStringList shown = elidedLines(index, metrics, rect.width());
    const bool selected = option.state & QStyle::State_Selected;
    const QPalette::ColorRole textRole = selected ? QPalette::HighlightedText : QPalette::Text;
    const auto state = RunItemModel::State(index.data(RunItemModel::StateRole).toInt());

    painter->save();
    int y = rect.top();
    for (int i = 0; i < shown.size(); ++i) {
        QColor color = option.palette.color(textRole);
        if (i > 0 && !selected) {
            // The state line and the cause in the failure's colour; the rest subdued.
            color = state == RunItemModel::Failed ? QColor(Qt::darkRed)
                                                  : option.palette.color(QPalette::Text);
            if (state == RunItemModel::Done)
                color = QColor(Qt::darkGreen);
        }
        QFont font = option.font;
        font.setBold(i == 0 && index.data(RunItemModel::DepthRole).toInt() == 0);
        painter->setFont(font);
        painter->setPen(color);
        const QRect lineRect(rect.left(), y, rect.width(), metrics.height());
        painter->drawText(lineRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                          i == 0 ? QFontMetrics(font).elidedText(lines(index).first(),
                                                                 Qt::ElideMiddle, rect.width())
                                 : shown.at(i));
        y += metrics.height();
    }
    painter->restore();
}

QSize RunItemDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const QFontMetrics metrics(option.font);
    const int count = lines(index).size();
    // The width is the view's: a row never asks for more, its texts are shortened instead.
    return QSize(0, count * metrics.height() + 2 * Margin);
}
