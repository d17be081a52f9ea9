#pragma once
// qm::FilmstripOptionsWidget: the filmstrip's options panel, shown in the drop-down of the panel's
// Options button: the layout mode, the thumbnail size as a number of grid columns (the slider runs
// the other way: to the right fewer, bigger thumbnails), the details switch and the two rotation
// switches, all under "filmstrip" in the options.
// - populateOptions copies the options into the controls with their signals blocked and writes
//   nothing; every edit writes all five options, emits optionsUpdated and then the application's
//   optionsChanged, which repopulates the panel (a second optionsUpdated).
// - A layout mode the panel does not know shows "Automatic", as the filmstrip draws it.
// - GUI thread only.

#include <QWidget>

namespace Ui {
class FilmstripOptionsWidget;
}

namespace qm {

class FilmstripOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit FilmstripOptionsWidget(QWidget* parent = nullptr);
    ~FilmstripOptionsWidget() override;

signals:
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();

private:
    void applyEnableRule(int layoutMode);

    Ui::FilmstripOptionsWidget* m_ui;
};

} // namespace qm
