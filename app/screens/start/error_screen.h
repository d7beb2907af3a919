#pragma once
// The screen the app shows instead of its own when the engine library cannot be used: which of
// the files it needs are missing, the folder it looked in, and a way out.

#include <functional>

#include <QString>
#include <QWidget>

namespace zelk::app {

class ErrorScreen : public QWidget {
    Q_OBJECT
public:
    // The files each row checks, in order.
    static QStringList requiredFiles();

    // Rows look for the files in `programDir`; `exitApp` ends the program with the code given
    // (the app's event loop by default).
    explicit ErrorScreen(QString programDir, std::function<void(int)> exitApp = {}, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent*) override;

private:
    void _refreshRows();

    QString _programDir;
    std::function<void(int)> _exit;
    QWidget* _rows;
};

}  // namespace zelk::app
