#pragma once

class QGridLayout;
class QLabel;
class QMainWindow;
class QMenuBar;
class QStatusBar;
class QWidget;

// The widgets of the main window. The window owns them through Qt's parent chain; the form
// only keeps pointers to them.
class MainWindowForm
{
public:
    QWidget *centralwidget = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *label = nullptr;
    QMenuBar *menubar = nullptr;
    QStatusBar *statusbar = nullptr;

    // Builds the widgets on the window and sets their texts.
    void setupUi(QMainWindow *window);
    // Sets the translatable texts (context "MainWindow").
    void retranslateUi(QMainWindow *window);
};
