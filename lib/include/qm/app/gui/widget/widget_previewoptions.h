#pragma once
// The two drop-downs of the preview panel's toolbar, each a small form shown inside a menu:
// - PreviewOptionsWidget ("Options"): background colour of every canvas, automatic viewing of new
//   photos, grid colour and size, which rotations apply;
// - PreviewLVOptionsWidget (live view overlay): overlay on or off, its transparency and brightness,
//   and the review time after a new photo during which the overlay stays hidden.
// Both edit the "preview" record of the application's options in place (nothing here saves the
// file) and announce every change with optionsUpdated, on which the preview asks for a frame. They
// follow the application's optionsChanged by refilling their controls with the controls' signals
// blocked, so a refill never writes back. GUI thread only.

#include "qm/app/app_options.h"

#include <QWidget>

namespace Ui {
class PreviewOptionsWidget;
class PreviewLVOptionsWidget;
} // namespace Ui

class QToolButton;

namespace qm {

class PreviewOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit PreviewOptionsWidget(QWidget* parent = nullptr);
    ~PreviewOptionsWidget() override;

    // The preview options record of the application's options; the preview and its render read
    // every option through it.
    static PreviewOptions& options();

signals:
    void optionsUpdated();

public slots:
    void populateOptions();
    void updateOptions();
    void selectBackgroundColour();
    void selectGridColour();
    void resetBackgroundColour();
    void resetGridColour();

private:
    void selectColour(QToolButton* button, colour_t& option, const QString& title);
    void setColour(QToolButton* button, colour_t& option, const QColor& colour);

    Ui::PreviewOptionsWidget* ui = nullptr;
};

class PreviewLVOptionsWidget : public QWidget {
    Q_OBJECT
public:
    explicit PreviewLVOptionsWidget(QWidget* parent = nullptr);
    ~PreviewLVOptionsWidget() override;

signals:
    void optionsUpdated();

public slots:
    void populateOptions();
    // Writes the overlay options from the controls and announces them to the preview only: other
    // readers see the new values the next time they read the options.
    void updateOptions();

private:
    void setLabels();

    Ui::PreviewLVOptionsWidget* ui = nullptr;
};

} // namespace qm
