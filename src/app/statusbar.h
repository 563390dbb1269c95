#pragma once

#include <QStatusBar>

// The window's status bar: shows its message as QStatusBar does, but shortened in the middle
// where it does not fit beside the widgets at its right end (the progress), so that the
// message never runs into them and both ends of a path stay in view. The whole message is
// the bar's tool tip.
class StatusBar : public QStatusBar
{
    Q_OBJECT

public:
    explicit StatusBar(QWidget *parent = nullptr);

    // The message as it is drawn now.
    QString shownMessage() const;
    // Where the message is drawn: left of the first widget shown at the right end.
    QRect messageRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private slots:
    void onMessageChanged(const QString &message);
};
