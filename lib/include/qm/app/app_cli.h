#pragma once
// The command-line application: the Qt event loop of a headless node (-c). Its timer fires whenever
// the loop is idle and runs one logic tick with a 16 ms message budget, so the node reacts to grid
// and API messages at once while sleeping in the message wait when idle. Main thread only.

#include <QCoreApplication>
#include <QTimer>

namespace qm {

class CLIApplication : public QCoreApplication {
    Q_OBJECT
public:
    // Constructs the Qt application with the program's arguments (by reference, as Qt keeps them)
    // and connects aboutToQuit and the update timer.
    CLIApplication(int& argc, char** argv);
    // Flushes the resource cache and stops the timer.
    ~CLIApplication() override;

    // Starts the timer (interval 0) and runs the event loop; its exit status.
    int run();

public slots:
    // The application is about to quit: no tick runs after the event loop has ended.
    void handleQuit();
    // One logic tick: Exit ends the event loop; the first tick runs the script given with -r.
    void handleUpdate();
    // Creates the photo folder when it is missing and shows it in the file manager.
    void browsePhotos();
    // Flushes the log file and shows the data folder, which holds the log files.
    void locateLog();

private:
    QTimer m_timer;
};

} // namespace qm
