#pragma once
// qm::SessionOptionsWidget: the small pop-up of the session panel with nine switches of the user
// options: when the sequence number, the batch number and the text fields are reset or cleared (at
// start and when the session changes), whether the session name and the unique tag follow the
// clipboard, and whether photo names may contain spaces.
// - A toggle writes all nine switches from the boxes and applies the options at once; the options
//   file is written by the next save elsewhere.
// - The boxes follow the application's optionsChanged; a refresh sets them with their signals
//   blocked, so it never commits.
// - GUI thread only; the GUI application must exist.

#include <QWidget>

namespace Ui {
class SessionOptionsWidget;
}

namespace qm {

class SessionOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit SessionOptionsWidget(QWidget* parent = nullptr);
    ~SessionOptionsWidget() override;

public slots:
    // Sets every box from its option.
    void populateOptions();
    // Writes every box into its option, then applies the options.
    void commitOptions();

private:
    Ui::SessionOptionsWidget* m_ui = nullptr;
};

} // namespace qm
