// The log of a progress page: two columns (time, information), lines added as the operation
// runs, saved to a text file on request.
#pragma once

#include <QString>
#include <QTime>
#include <functional>

class QTreeWidget;
class QWidget;

constexpr int LogTimed = 1;  // a line with the current time
constexpr int LogPlain = 2;  // a continuation line
constexpr int LogError = 3;  // an engine's error line, without time

class OperationLog {
public:
    // Takes the list control over and sets up its columns from its client width.
    void Attach(QTreeWidget* list, const QString& timeHeader, const QString& infoHeader);
    void AddLine(const QString& text, int kind);
    void Clear();
    int Count() const;
    QString Time(int line) const;
    QString Text(int line) const;

    // Asks where to save and writes the file; reports a failure with the stop icon.
    void SaveLog(QWidget* owner);
    // Writes every line as "%8s : %s\n"; false with the reason, naming the file, on failure.
    bool WriteTo(const QString& path, QString* error) const;

    // The clock of the time stamps; tests set their own.
    using Clock = std::function<QTime()>;
    static void SetClock(Clock clock);

    // Where Save Log asks for the file; tests answer instead of a dialog.
    using SavePathHook = std::function<QString(QWidget* owner)>;
    static void SetSavePathHook(SavePathHook hook);

private:
    QTreeWidget* list_ = nullptr;
};
