#pragma once
// qm::AboutDialog: the about box. The product's logo, the credits, a link to the product's
// support page and the version, all from the product-information record. The main window keeps
// one and shows it from its About action; OK (or closing the window) only hides it, so the same
// object shows again next time. Modal while visible. Each time it shows, it takes the height its
// wrapped texts need at its width. GUI thread only.

#include "qm/app/gui/dialog/dialog.h"

namespace Ui {
class AboutDialog;
}

namespace qm {

class AboutDialog : public Dialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent = nullptr);
    ~AboutDialog() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    Ui::AboutDialog* m_ui;
};

// The support label's text for an address: the address as a centred link.
QString about_support_link(const char* address);

} // namespace qm
