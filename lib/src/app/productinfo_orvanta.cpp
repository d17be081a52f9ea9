// The product's own information record: names, version, addresses, the built-in style sheet and
// the about box's credits.

#include "qm/app/productinfo.h"

namespace qm {

namespace {

// A dark grey scheme with a violet accent: dark grey rgb(80, 80, 80) for borders, grey
// rgb(110, 110, 110) for backgrounds, light grey rgb(150, 150, 150) for disabled text and white for
// text.
#define QM_STYLESHEET                                                                                        \
    "/* Orvanta 6: dark grey rgb(80,80,80) borders, grey rgb(110,110,110) backgrounds,\n"                    \
    "   light grey rgb(150,150,150) disabled text, white rgb(255,255,255) text */\n"                         \
    "QWidget { color: rgb(255,255,255); background-color: rgb(110,110,110);\n"                               \
    "  selection-color: rgb(255,255,255); selection-background-color: rgb(52,48,105); }\n"                   \
    "QWidget:disabled, QLabel:disabled { color: rgb(160,160,160); }\n"                                       \
    "QGroupBox { border: 1px solid rgb(80,80,80); border-radius: 4px; margin-top: 1.2em; }\n"                \
    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;\n"                         \
    "  background-color: rgba(110,110,110,254); padding: 0 4px; }\n"                                         \
    "QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QDateEdit, QTimeEdit,\n"                \
    "QDateTimeEdit, QDial { color: rgb(255,255,255); background-color: rgb(140,140,140); }\n"                \
    "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus,\n"        \
    "QDateEdit:focus, QTimeEdit:focus, QDateTimeEdit:focus { background-color: rgb(70,70,70); }\n"           \
    "QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled, QSpinBox:disabled,\n"                  \
    "QDoubleSpinBox:disabled, QDateEdit:disabled, QTimeEdit:disabled, QDateTimeEdit:disabled\n"              \
    "  { background-color: rgb(115,115,115); }\n"                                                            \
    "QSpinBox, QDoubleSpinBox { padding-top: 0.1em; padding-bottom: 0.1em; }\n"                              \
    "QComboBox { color: rgb(255,255,255); background-color: rgb(100,100,100); }\n"                           \
    "QComboBox:hover { background-color: rgb(52,48,105); }\n"                                                \
    "QComboBox:disabled { background-color: rgb(90,90,90); }\n"                                              \
    "QPushButton { border: 1px solid rgb(80,80,80); border-radius: 4px; padding: 4px 8px;\n"                 \
    "  color: rgb(250,250,250); background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"                 \
    "  stop:0 rgb(135,135,135), stop:1 rgb(110,110,110)); }\n"                                               \
    "QPushButton:hover { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"                        \
    "  stop:0 rgb(97,93,150), stop:1 rgb(72,68,125)); }\n"                                                   \
    "QPushButton:pressed { background-color: rgb(52,48,105); }\n"                                            \
    "QPushButton:disabled { background-color: rgb(115,115,115); }\n"                                         \
    "QCheckBox::indicator, QRadioButton::indicator, QGroupBox::indicator, QTableView::indicator\n"           \
    "  { width: 12px; height: 12px; border: 1px solid rgb(80,80,80); background-color: rgb(130,130,130); "   \
    "}\n"                                                                                                    \
    "QRadioButton::indicator { border-radius: 6px; }\n"                                                      \
    "QCheckBox::indicator:hover, QRadioButton::indicator:hover, QGroupBox::indicator:hover\n"                \
    "  { border: 1px solid rgb(52,48,105); background-color: rgb(97,93,150); }\n"                            \
    "QCheckBox::indicator:checked, QGroupBox::indicator:checked, QTableView::indicator:checked\n"            \
    "  { image: url(:/icons/v5/checkbox_enabled.svg); }\n"                                                   \
    "QRadioButton::indicator:checked { image: url(:/icons/v5/radiobutton_enabled.svg); }\n"                  \
    "QSlider::handle { width: 12px; height: 12px; border: 1px solid rgb(80,80,80);\n"                        \
    "  background-color: rgb(130,130,130); }\n"                                                              \
    "QTabWidget::pane { border: 1px solid rgb(80,80,80); }\n"                                                \
    "QTabBar::tab { border-top-left-radius: 4px; border-top-right-radius: 4px; padding: 4px 8px;\n"          \
    "  background-color: rgb(110,110,110); }\n"                                                              \
    "QTabBar::tab:hover { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"                       \
    "  stop:0 rgb(97,93,150), stop:1 rgb(72,68,125)); }\n"                                                   \
    "QTabBar::tab:selected { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"                    \
    "  stop:0 rgb(135,135,135), stop:1 rgb(110,110,110)); }\n"                                               \
    "QSplitter::handle, QMainWindow::separator { background-color: rgb(70,70,70); width: 4px; height: 4px; " \
    "}\n"                                                                                                    \
    "QSplitter::handle:hover, QSplitter::handle:pressed, QMainWindow::separator:hover,\n"                    \
    "QMainWindow::separator:pressed { background-color: rgb(52,48,105); }\n"                                 \
    "QTableView { background-color: rgb(130,130,130); alternate-background-color: rgb(140,140,140); }\n"     \
    "QMenuBar::item:selected { background-color: rgb(52,48,105); }\n"                                        \
    "QMenu { background-color: rgb(130,130,130); border: 1px solid rgb(70,70,70); }\n"                       \
    "QToolTip { color: rgb(230,230,230); background-color: rgb(70,70,70); border: 1px solid "                \
    "rgb(130,130,130);\n"                                                                                    \
    "  padding: 2px 4px; }\n"                                                                                \
    "QToolButton { background-color: transparent; padding: 4px; border-radius: 2px; }\n"                     \
    "QToolButton:checked { background-color: rgb(97,93,150); }\n"                                            \
    "QToolButton:hover { background-color: qlineargradient(x1:0, y1:0, x2:0, y2:1,\n"                        \
    "  stop:0 rgb(97,93,150), stop:1 rgb(72,68,125)); }\n"                                                   \
    "QToolButton:pressed { background-color: rgb(52,48,105); }\n"                                            \
    "QScrollBar:vertical { width: 16px; background-color: rgb(80,80,80); }\n"                                \
    "QScrollBar:horizontal { height: 16px; background-color: rgb(80,80,80); }\n"                             \
    "QScrollBar::handle { background-color: rgb(130,130,130); margin: 15px; min-height: 48px; min-width: "   \
    "48px; }\n"                                                                                              \
    "QScrollBar::handle:hover { background-color: rgb(97,93,150); }\n"                                       \
    "QScrollBar::handle:pressed { background-color: rgb(52,48,105); }\n"                                     \
    "/* the docking layer: container and areas, title bars, tabs and the area buttons */\n"                  \
    "#dockManager, #dockContainer, #dockArea, #dockAreaContent { background-color: rgb(120,120,120); }\n"    \
    "#dockAreaTitleBar { background-color: rgb(120,120,120); border-top: 1px solid rgb(80,80,80);\n"         \
    "  border-bottom: 1px solid rgb(80,80,80); padding-top: 4px; }\n"                                        \
    "#dockAreaTabBar::tab { background-color: rgb(110,110,110); color: rgb(250,250,250); }\n"                \
    "#dockAreaTabBar::tab:selected { background-color: rgb(52,48,105); }\n"                                  \
    "QToolButton#tabsMenuButton { qproperty-icon: url(:/icons/v5/dock_menu.svg); qproperty-iconSize: 16px "  \
    "16px; }\n"                                                                                              \
    "QToolButton#tabsMenuButton::menu-indicator { image: none; }\n"                                          \
    "QToolButton#dockAreaCloseButton { qproperty-icon: url(:/icons/v5/dock_close.svg);\n"                    \
    "  qproperty-iconSize: 16px 16px; }\n"                                                                   \
    "QToolButton#detachGroupButton { qproperty-icon: url(:/icons/v5/dock_detach.svg);\n"                     \
    "  qproperty-iconSize: 16px 16px; }\n"                                                                   \
    "#tabCloseButton { qproperty-icon: url(:/icons/v5/dock_close.svg); qproperty-iconSize: 16px 16px; }\n"

// The adjacent literals join into a single one at compile time, giving three lines of text with no
// line break after the last. Each break has to be written as \n, because the backslash at the end
// of a source line only continues the macro. A library added to or dropped from the program needs
// its name changed here by hand.
#define QM_ABOUT_TEXT                                                                                        \
    "Orvanta 6 by Quenmora.\n"                                                                               \
    "Built with Qt, SQLite, ZeroMQ, libusb, libcurl, Python, RapidJSON, OpenCV, libjpeg-turbo, LibRaw,\n"    \
    "zxing-cpp, FreeType, FarmHash and Exiv2, each under its own licence."

} // namespace

// The values are matched to the fields of productinfo_t by position alone. Nearly all are strings,
// so two swapped entries would still compile; a new field needs its value at the same place here.
// productinfo_set stores only an address, which is why the record is a namespace-scope constant
// that lasts as long as the process. Other code depends on some of the texts: migrate_camera_db
// copies the sibling catalogue only while the short name contains "orvanta", and the display name
// and version form the banner of Linux crash reports. Both macros must stay defined until after
// this initialiser.
const productinfo_t PRODUCTINFO_Orvanta = {
    QM_STATIC_STRING("v6.7"),
    QM_STATIC_STRING("Orvanta 6"),
    QM_STATIC_STRING("orvanta6"),
    QM_STATIC_STRING("Orvanta6"),
    QM_STATIC_STRING("Quenmora"),
    QM_STATIC_STRING("quenmora.com"),
    QM_STATIC_STRING("https://updates.quenmora.com/orvanta6/appcast_linux.xml"),
    QM_STATIC_STRING("https://updates.quenmora.com/orvanta6/appnotice.json"),
    QM_STATIC_STRING("https://docs.quenmora.com/orvanta6/"),
    QM_STATIC_STRING("https://quenmora.com/orvanta6/qrcode/"),
    QM_STATIC_STRING("com.quenmora.orvanta6"),
    QM_STATIC_STRING(QM_STYLESHEET),
    QM_STATIC_STRING(":/logo/orvanta6_icon.svg"),
    QM_STATIC_STRING(QM_ABOUT_TEXT),
    QM_STATIC_STRING(":/logo/orvanta6_logo.svg"),
    false,
    QM_STATIC_STRING("https://quenmora.com/orvanta6/support/"),
};

} // namespace qm

#undef QM_STYLESHEET
#undef QM_ABOUT_TEXT
