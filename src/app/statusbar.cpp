#include "statusbar.h"

#include <QPainter>
#include <QSizeGrip>
#include <QStyleOption>

StatusBar::StatusBar(QWidget *parent)
    : QStatusBar(parent)
{
    connect(this, &QStatusBar::messageChanged, this, &StatusBar::onMessageChanged);
}

QRect StatusBar::messageRect() const
{
    const bool rightToLeft = layoutDirection() == Qt::RightToLeft;
    int left = 6;
    int right = width() - 12;
    // The message ends a few blanks before a widget beside it, so that it never reads as one
    // with a text there.
    const int gap = 2 * fontMetrics().averageCharWidth();
    // The widgets of the bar are its direct children; the message gives way to each one shown.
    const QList<QWidget *> widgets = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (const QWidget *widget : widgets) {
        if (!widget->isVisible())
            continue;
        if (qobject_cast<const QSizeGrip *>(widget) && !rightToLeft) {
            right = qMin(right, widget->x());
        } else if (rightToLeft) {
            left = qMax(left, widget->x() + widget->width() + gap);
        } else {
            right = qMin(right, widget->x() - gap);
        }
    }
    return QRect(left, 0, qMax(0, right - left), height());
}

QString StatusBar::shownMessage() const
{
    return fontMetrics().elidedText(currentMessage(), Qt::ElideMiddle, messageRect().width());
}

void StatusBar::paintEvent(QPaintEvent *event)
{
    const QString message = currentMessage();
    if (message.isEmpty()) {
        QStatusBar::paintEvent(event);
        return;
    }
    // As QStatusBar draws itself, with the message shortened to its room.
    QPainter painter(this);
    QStyleOption option;
    option.initFrom(this);
    style()->drawPrimitive(QStyle::PE_PanelStatusBar, &option, &painter, this);
    const QList<QWidget *> widgets = findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *widget : widgets) {
        if (!widget->isVisible() || qobject_cast<QSizeGrip *>(widget))
            continue;
        QStyleOption frame(0);
        frame.rect = widget->geometry().adjusted(-2, -1, 2, 1);
        frame.palette = palette();
        frame.state = QStyle::State_None;
        style()->drawPrimitive(QStyle::PE_FrameStatusBarItem, &frame, &painter, widget);
    }
    painter.setPen(palette().windowText().color());
    painter.drawText(messageRect(), Qt::AlignLeading | Qt::AlignVCenter | Qt::TextSingleLine,
                     shownMessage());
}

void StatusBar::onMessageChanged(const QString &message)
{
    setToolTip(message);
}
