// The barcode context menu.

#include "qm/app/gui/gui_menus.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <QAbstractItemView>
#include <QIcon>

#include <cstring>

namespace qm {

namespace {

// Builds the barcode context menu and enables its entries to suit the selected barcodes. The
// selection lives in the shared Actions object: each entry point stores it there first, then
// updateForSelection reads it back, queries the barcode's state and switches the entries. The last
// state is cached, so a selection that would give the same menu changes nothing. The LEFT JOIN
// keeps a barcode that has no photo in the result, so its hidden flag can still be read.
constexpr const char* SQL_BarcodeState = "SELECT b.is_hidden, p.location, p.filename\n"
                                         "FROM barcodes b LEFT JOIN photos p ON b.photo_id = p.id\n"
                                         "WHERE b.id = ?";

} // namespace

BarcodeMenu::BarcodeMenu(Actions* actions, QWidget* parent) : QMenu(parent), m_actions(actions) {
    QM_ASSERT(actions != nullptr);
    clearCache();
    SchemaContext schema;
    // Prepared once and reused by every update. If the schema is not open here, updates skip the
    // query and treat the barcode as neither hidden nor viewable.
    if (schema.isOpen()) m_statement.prepare(schema.connection(), string_make(SQL_BarcodeState));
    const auto add = [this](const char* icon, const QString& text, void (Actions::*slot)()) {
        QAction* action = addAction(QIcon(QString::fromLatin1(icon)), text);
        connect(action, &QAction::triggered, m_actions, slot);
        return action;
    };
    m_activate = add(":/icons/v4/barcode-2d.svg", tr("Activate"), &Actions::barcodeActivate);
    m_view = add(":/icons/v4/image--arrow.svg", tr("View photo"), &Actions::barcodeView);
    m_hide = add(":/icons/v4/location_4.svg", tr("Hide"), &Actions::barcodeHide);
    m_unhide = add(":/icons/v4/location_4.svg", tr("Unhide"), &Actions::barcodeUnhide);
    m_delete = add(":/icons/v4/cross.svg", tr("Delete"), &Actions::barcodeDelete);
    // This matches the empty cache: updateForSelection leaves the entries alone while nothing is
    // selected and nothing is cached, so they must start disabled.
    disableAll();
    connect(this, &QMenu::aboutToShow, this, &BarcodeMenu::updateForSelection);
}

BarcodeMenu::~BarcodeMenu() {
    m_statement.release();
}

void BarcodeMenu::clearCache() {
    m_cache = Cache();
}

void BarcodeMenu::disableAll() {
    for (QAction* action : actions())
        action->setEnabled(false);
}

void BarcodeMenu::setBarcode(BarcodeId barcodeId) {
    m_actions->selectBarcode(barcodeId);
    updateForSelection();
}

void BarcodeMenu::setBarcodeSelection(const QItemSelection& selected, const QItemSelection&) {
    m_actions->selectBarcodeList(menu_selection_rows(sender(), selected));
    updateForSelection();
}

// The selection is taken from the view at the moment of the click, before the menu opens. The
// position arrives in viewport coordinates and is mapped to the screen for popup().
void BarcodeMenu::popupFromTable(const QPoint& pos) {
    QAbstractItemView* view = menu_popup_view(sender());
    if (view == nullptr) return;
    m_actions->selectBarcodeList(menu_view_rows(view));
    updateForSelection();
    popup(view->viewport()->mapToGlobal(pos));
}

void BarcodeMenu::updateForSelection() {
    const BarcodeSelection& selection = m_actions->barcodeSelection();
    const BarcodeId barcodeId = selection.barcodeId;
    if (!barcodeId.isValid()) {
        // An id above zero marks a filled cache. With an empty one the entries are already
        // disabled.
        if (m_cache.id > 0) {
            clearCache();
            disableAll();
        }
        return;
    }
    Cache next;
    next.id = barcodeId.value;
    next.kind = u8(selection.mode);
    if (m_statement.isPrepared()) {
        DbOperation operation(m_statement);
        operation.bindInt64(1, barcodeId.value);
        const Result<DbOperation::State> step = operation.step();
        if (step.ok && step.value == DbOperation::RowReady) {
            const Result<bool> hidden = operation.getBool(0);
            next.hidden = hidden.ok && hidden.value;
            // Only a photo on this computer's disk with a file name can be shown.
            const Result<std::string_view> location = operation.getText(1);
            const Result<std::string_view> filename = operation.getText(2);
            const string_t& localDisk = PhotoLocation_to_string(PHOTOLOCATION_LocalDisk);
            next.viewable = location.ok && filename.ok && !filename.value.empty() &&
                            location.value == std::string_view(localDisk.cstr, localDisk.length);
        }
    }
    // The entries depend on these three values alone, not on the id. Going from visible barcode 4
    // to visible barcode 9, with the same mode and viewability, only moves the cached id to 9.
    if (m_cache.id > 0 && m_cache.kind == next.kind && m_cache.hidden == next.hidden &&
        m_cache.viewable == next.viewable) {
        m_cache.id = next.id;
        return;
    }
    m_cache = next;

    const bool single = selection.mode == BARCODESELECTION_Single;
    m_activate->setEnabled(single);
    m_view->setEnabled(single && next.viewable);
    // A single barcode gets either Hide or Unhide, by its flag. Outside single mode both are
    // offered, since the flag was read for one barcode only.
    m_hide->setEnabled(!single || !next.hidden);
    m_unhide->setEnabled(!single || next.hidden);
    m_delete->setEnabled(true);
}

} // namespace qm
