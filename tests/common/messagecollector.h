#pragma once

#include <QStringList>
#include <QtGlobal>

// Collects what the code under test prints on Qt's message channels while it lives, so a
// test can assert the exact warnings and also that nothing else was printed, or every line
// printed whatever its channel.
class MessageCollector
{
public:
    MessageCollector()
        : m_previous(qInstallMessageHandler(&MessageCollector::handle))
    {
        s_current = this;
    }

    ~MessageCollector()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    MessageCollector(const MessageCollector &) = delete;
    MessageCollector &operator=(const MessageCollector &) = delete;

    QStringList warnings() const { return m_warnings; }
    QStringList otherMessages() const { return m_others; }
    // Every line of every channel, in the order printed.
    QStringList lines() const { return m_lines; }

private:
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtWarningMsg)
            s_current->m_warnings << text;
        else
            s_current->m_others << text;
        s_current->m_lines << text;
    }

    inline static MessageCollector *s_current = nullptr;
    QtMessageHandler m_previous;
    QStringList m_warnings;
    QStringList m_others;
    QStringList m_lines;
};
