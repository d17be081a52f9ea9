// The Options drop-downs of the camera and network panels: each control writes its own option and
// applies, filling from the options writes nothing, and the network panel follows only the options
// that may change elsewhere.

#include "browser_fixture.h"

#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/app_network.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/core/string.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QToolButton>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace qm::test {
namespace {

// Every option of the plain kinds as text, by key.
std::map<std::string, std::string> snapshot(Options& options) {
    std::map<std::string, std::string> values;
    const optionfields_t fields = Options::fields();
    for (u64 i = 0; i < fields.count; ++i) {
        const optionfield_t& field = fields.fields[i];
        void* member = field.member(&options);
        std::string text;
        switch (field.kind) {
        case OPTIONKIND_Text:
            text = string_cstr(*static_cast<String*>(member));
            break;
        case OPTIONKIND_Bool:
            text = *static_cast<bool*>(member) ? "true" : "false";
            break;
        case OPTIONKIND_Int:
            text = std::to_string(*static_cast<s32*>(member));
            break;
        case OPTIONKIND_Float:
            text = std::to_string(*static_cast<f32*>(member));
            break;
        case OPTIONKIND_NetworkMode:
            text = string_cstr(GridNetworkMode_to_string(*static_cast<GridNetworkMode*>(member)));
            break;
        case OPTIONKIND_TransferMode:
            text = string_cstr(BackupMode_to_string(*static_cast<BackupMode*>(member)));
            break;
        case OPTIONKIND_Bytes: {
            const buffer_t& bytes = *static_cast<BufferScope*>(member);
            text.assign(reinterpret_cast<const char*>(buffer_ptr(bytes)), size_t(buffer_num_bytes(bytes)));
            break;
        }
        default:
            continue;
        }
        values[field.key] = text;
    }
    return values;
}

std::map<std::string, std::string> changed(const std::map<std::string, std::string>& before,
                                           const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> diff;
    for (const auto& [key, value] : after)
        if (before.count(key) == 0 || before.at(key) != value) diff[key] = value;
    return diff;
}

struct OptionCase {
    const char* control;
    std::function<void()> prepare;     // options set before the panel is made
    std::function<void(QWidget*)> act; // the user's change
    // Options changed elsewhere after the panel was built (the panel does not show them).
    std::map<std::string, std::string> written;
    u64 applies; // the least number of applies (each value a spin box reports while typing)
    std::function<void()> elsewhere = {};
};

class PanelOptionsTest : public BrowserTest {
protected:
    template <typename Panel> void runCases(const std::vector<OptionCase>& cases) {
        for (const OptionCase& c : cases) {
            SCOPED_TRACE(c.control);
            options().setDefaults();
            if (c.prepare) c.prepare();
            auto panel = std::make_unique<Panel>();
            panel->show();
            tick();
            if (c.elsewhere) c.elsewhere();
            QSignalSpy optionsChanged(&gui(), &GUIApplication::optionsChanged);
            const auto before = snapshot(options());
            const u64 stampBefore = stamp();
            c.act(panel->template findChild<QWidget*>(c.control));
            EXPECT_EQ(changed(before, snapshot(options())), c.written);
            EXPECT_GE(stamp() - stampBefore, c.applies);
            tick();
            EXPECT_EQ(optionsChanged.count(), 1);
        }
    }

    static std::function<void(QWidget*)> click() {
        return [](QWidget* widget) { qobject_cast<QAbstractButton*>(widget)->click(); };
    }
    static std::function<void(QWidget*)> pick(const char* text) {
        return [text](QWidget* widget) { EXPECT_TRUE(pickInList(qobject_cast<QComboBox*>(widget), text)); };
    }
    static std::function<void(QWidget*)> type(const char* text) {
        return [text](QWidget* widget) { typeAndReturn(widget, text); };
    }
};

TEST_F(PanelOptionsTest, EachCameraPanelControlWritesItsOwnOptionAndApplies) {
    runCases<CameraDBWidget>({
        {"check_autoConnect", {}, click(), {{"autoConnect", "false"}}, 1},
        {"check_autoSynchroniseTime", {}, click(), {{"autoSynchroniseTime", "true"}}, 1},
        {"check_autoImport", {}, click(), {{"autoImport", "true"}}, 1},
        {"check_showMismatchWarning", {}, click(), {{"showMismatchWarning", "false"}}, 1},
        {"check_showCameraLostPopup", {}, click(), {{"showCameraLostPopup", "false"}}, 1},
        {"combo_defaultStorage", {}, pick("Card"), {{"defaultStorage", "Card"}}, 1},
        {"combo_defaultControlMode", {}, pick("App"), {{"defaultControlMode", "App"}}, 1},
        {"combo_defaultFocusMode", {}, pick("AF Continuous"), {{"defaultFocusMode", "AF Continuous"}}, 1},
        {"combo_defaultFocusMode",
         [] { options().defaultFocusMode = "MF"; },
         pick("Not set"),
         {{"defaultFocusMode", "Not set"}},
         1},
        {"buttonFilters", {}, click(), {{"cameradbShowFilters", "true"}}, 1},
    });
}

TEST_F(PanelOptionsTest, EachNetworkPanelControlWritesItsOwnOptionAndApplies) {
    runCases<NodeDBWidget>({
        {"check_enableNetwork", {}, click(), {{"enableNetwork", "true"}}, 1},
        {"check_networkSendDiscovery", {}, click(), {{"networkSendDiscovery", "false"}}, 1},
        {"check_networkLiveviewConsumer", {}, click(), {{"networkLiveviewConsumer", "true"}}, 1},
        {"check_networkPriorityMode", {}, click(), {{"networkPriorityMode", "true"}}, 1},
        {"combo_networkMode", {}, pick("Master"), {{"networkMode", "Master"}}, 1},
        {"combo_networkTransferMode", {}, pick("JPEG"), {{"networkTransferMode", "JPEG"}}, 1},
        // The discovery mode stores the multicast group as the field shows it.
        {"combo_networkDiscoveryMode",
         [] { options().networkMulticastGroup = "239.9.9.9"; },
         pick("Multicast"),
         {{"networkDiscoveryMode", "Multicast"}, {"networkMulticastGroup", "239.9.9.9"}},
         1,
         [] { options().networkMulticastGroup = "239.1.1.1"; }}, // the field still shows 239.9.9.9
        // Typed values: applied at Return.
        {"spin_networkTransferSize", {}, type("3"), {{"networkTransferSize", "3145728"}}, 1},
        {"spin_networkMaxTransfers", {}, type("12"), {{"networkMaxTransfers", "12"}}, 1},
        {"spin_nodeTimeout", {}, type("45"), {{"nodeTimeout", "45"}}, 1},
        {"spin_networkPort", {}, type("8080"), {{"networkPort", "8080"}}, 1},
        {"text_networkMulticastGroup", {}, type("239.1.2.3"), {{"networkMulticastGroup", "239.1.2.3"}}, 1},
    });
}

// A value being typed is no value: the node never rebinds to a port or joins a group on the way to
// the one the operator types. Return takes it; a spin box's arrow applies at once.
TEST_F(PanelOptionsTest, NetworkFieldsApplyWhenTheOperatorFinishesTyping) {
    struct Case {
        const char* field;
        const char* typed;
        const char* key;
        const char* stored; // the option after Return
        s64 unit;           // the option's value of one step of a spin box (0: no spin box)
    };
    const Case cases[] = {
        {"spin_networkPort", "54443", "networkPort", "54443", 1},
        {"spin_networkMaxTransfers", "12", "networkMaxTransfers", "12", 1},
        {"spin_networkTransferSize", "64", "networkTransferSize", "67108864", 1 << 20},
        {"spin_nodeTimeout", "45", "nodeTimeout", "45", 1},
        {"text_networkMulticastGroup", "239.4.6.9", "networkMulticastGroup", "239.4.6.9", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        options().setDefaults();
        auto panel = std::make_unique<NodeDBWidget>();
        panel->show();
        tick();
        auto* field = panel->findChild<QWidget*>(c.field);
        ASSERT_NE(field, nullptr);
        const auto before = snapshot(options());
        const u64 stampBefore = stamp();
        const int portBefore = AppContext().network().port();
        field->setFocus(Qt::OtherFocusReason);
        QTest::keySequence(field, QKeySequence::SelectAll);
        for (const QChar key : QString::fromLatin1(c.typed)) {
            QTest::keyClicks(field, QString(key));
            tick();
            ASSERT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{}))
                << "applied while typing, after " << QString(key).toStdString();
            ASSERT_EQ(stamp(), stampBefore);
            ASSERT_EQ(AppContext().network().port(), portBefore);
        }
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{{c.key, c.stored}}));
        EXPECT_EQ(stamp(), stampBefore + 1) << "Return applied more than once";
        tick();
        if (c.unit == 0) continue;

        // The up arrow, clicked: applied at once.
        auto* spin = qobject_cast<QSpinBox*>(field);
        ASSERT_NE(spin, nullptr);
        QStyleOptionSpinBox option;
        option.initFrom(spin);
        option.rect = spin->rect();
        option.subControls = QStyle::SC_All;
        option.buttonSymbols = spin->buttonSymbols();
        option.frame = spin->hasFrame();
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        const QRect up = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, spin);
        ASSERT_TRUE(up.isValid());
        const u64 stampStored = stamp();
        QTest::mouseClick(spin, Qt::LeftButton, Qt::NoModifier, up.center());
        const s64 stepped = (std::stoll(c.typed) + spin->singleStep()) * c.unit;
        EXPECT_EQ(spin->value(), std::stoll(c.typed) + spin->singleStep());
        EXPECT_EQ(snapshot(options())[c.key], std::to_string(stepped));
        EXPECT_EQ(stamp(), stampStored + 1);
    }
}

// The port box sits in the Options drop-down. A port half typed there when the mouse presses a
// command button (the press closes the drop-down) is not applied: it stays in the box, shown as
// pending, also when the operator opens the drop-down and clicks into the box again, and Return
// applies it. Left for another field (Tab) or closed by a press on something that is no command,
// the port applies.
TEST_F(PanelOptionsTest, APortLeftForACommandButtonStaysPendingUntilReturn) {
    struct Case {
        const char* what;
        const char* target; // where the mouse presses (nullptr: the Tab key)
        bool applied;       // the typed port takes effect on leaving
    };
    const Case cases[] = {
        {"a press on a command button", "button_cancelTransfers", false},
        {"a press on the table", "table", true},
        {"the next field by Tab", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options().setDefaults();
        auto panel = std::make_unique<NodeDBWidget>();
        panel->resize(900, 600);
        panel->show();
        QApplication::setActiveWindow(panel.get());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        tick();
        QMenu* dropDown = panel->findChild<QToolButton*>("buttonOptions")->menu();
        ASSERT_NE(dropDown, nullptr);
        auto* spin = panel->findChild<QSpinBox*>("spin_networkPort");
        ASSERT_NE(spin, nullptr);
        auto* edit = spin->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        const auto open = [&] {
            dropDown->popup(panel->mapToGlobal(QPoint(0, 0)));
            ASSERT_TRUE(QTest::qWaitFor([&] { return spin->isVisible(); }, 10000));
            QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(edit->width() - 2, edit->height() / 2));
            ASSERT_TRUE(spin->hasFocus());
        };
        const auto before = snapshot(options());
        const u64 stampBefore = stamp();
        open();
        QTest::keySequence(spin, QKeySequence::SelectAll);
        QTest::keyClicks(spin, "544");
        if (c.target == nullptr) {
            QTest::keyClick(spin, Qt::Key_Tab);
        } else {
            // The press goes where the operator's would: to the open drop-down, outside it.
            auto* target = panel->findChild<QWidget*>(c.target);
            ASSERT_NE(target, nullptr);
            const QPoint at = target->mapToGlobal(QPoint(target->width() / 2, target->height() / 2));
            ASSERT_FALSE(dropDown->geometry().contains(at));
            QCursor::setPos(at);
            QTest::mouseClick(dropDown->windowHandle(), Qt::LeftButton, {}, dropDown->mapFromGlobal(at));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !dropDown->isVisible(); }, 10000));
        }
        tick();
        ASSERT_FALSE(spin->hasFocus());
        if (c.applied) {
            EXPECT_EQ(changed(before, snapshot(options())),
                      (std::map<std::string, std::string>{{"networkPort", "544"}}));
            EXPECT_EQ(stamp(), stampBefore + 1);
            EXPECT_FALSE(edit->font().italic());
            dropDown->hide();
            continue;
        }
        EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{}))
            << "leaving the port for a command applied the half-typed port";
        EXPECT_EQ(stamp(), stampBefore);
        EXPECT_EQ(spin->value(), 54442);
        EXPECT_EQ(spin->text(), "544") << "the typed port was dropped";
        EXPECT_TRUE(edit->font().italic()) << "the typed port is not shown as pending";
        EXPECT_FALSE(edit->toolTip().isEmpty());

        // The drop-down again, a click into the box: the typed text is still there, not applied.
        open();
        EXPECT_EQ(spin->text(), "544");
        EXPECT_EQ(stamp(), stampBefore);
        QTest::keyClick(spin, Qt::Key_End);
        QTest::keyClicks(spin, "43");
        QTest::keyClick(spin, Qt::Key_Return);
        tick();
        EXPECT_EQ(changed(before, snapshot(options())),
                  (std::map<std::string, std::string>{{"networkPort", "54443"}}));
        EXPECT_EQ(stamp(), stampBefore + 1);
        EXPECT_FALSE(edit->font().italic()) << "the applied port is still shown as pending";
        dropDown->hide();
    }
}

TEST_F(PanelOptionsTest, UnchangedChoicesWriteNothing) {
    struct Case {
        const char* control;
        std::function<void(QWidget*)> act;
    };
    const Case cases[] = {
        {"combo_networkMode", pick("P2P")},          // the mode in use, picked again
        {"combo_networkTransferMode", pick("None")}, // idem
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        auto panel = std::make_unique<NodeDBWidget>();
        panel->show();
        const auto before = snapshot(options());
        const u64 stampBefore = stamp();
        c.act(panel->findChild<QWidget*>(c.control));
        EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{}));
        EXPECT_EQ(stamp(), stampBefore);
    }
    // The port the network uses (0 while it is down) stores nothing, even when the option holds another.
    auto panel = std::make_unique<NodeDBWidget>();
    const u64 stampBefore = stamp();
    panel->setPort(AppContext().network().port());
    EXPECT_EQ(options().networkPort, 54442);
    EXPECT_EQ(stamp(), stampBefore);
}

TEST_F(PanelOptionsTest, NetworkPanelShowsTheOptionsAndFillingWritesNothing) {
    options().networkTransferSize = 52428800 + 1000; // the rest of a partial megabyte is dropped
    const auto before = snapshot(options());
    const u64 stampBefore = stamp();
    auto panel = std::make_unique<NodeDBWidget>();
    EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{}));
    EXPECT_EQ(stamp(), stampBefore) << "building the panel writes nothing";

    // First start, as the Network box shows it.
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_networkPort")->value(), 54442);
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_networkMaxTransfers")->value(), 4);
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_networkTransferSize")->value(), 50);
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_nodeTimeout")->value(), 20);
    EXPECT_FALSE(panel->findChild<QCheckBox*>("check_enableNetwork")->isChecked());
    EXPECT_TRUE(panel->findChild<QCheckBox*>("check_networkSendDiscovery")->isChecked());
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_networkDiscoveryMode")->currentText(), "Broadcast");
    EXPECT_EQ(panel->findChild<QLineEdit*>("text_networkMulticastGroup")->text(), "239.4.6.8");
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_networkMode")->currentText(), "P2P");
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_networkTransferMode")->currentText(), "None");

    // A network combo set from code writes nothing.
    panel->findChild<QComboBox*>("combo_networkMode")->setCurrentIndex(2);
    panel->findChild<QComboBox*>("combo_networkDiscoveryMode")->setCurrentIndex(2);
    EXPECT_EQ(stamp(), stampBefore);
    EXPECT_EQ(options().networkMode, GRIDNETWORKMODE_P2P);

    // Changed elsewhere: the node timeout and the network mode follow at the next optionsChanged; a
    // port, transfer or discovery setting does not.
    options().nodeTimeout = 60;
    options().networkMode = GRIDNETWORKMODE_Slave;
    options().networkPort = 6000;
    options().networkDiscoveryMode = "Manual";
    options().apply();
    const u64 applied = stamp();
    tick();
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_nodeTimeout")->value(), 60);
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_networkMode")->currentText(), "Slave");
    EXPECT_EQ(panel->findChild<QSpinBox*>("spin_networkPort")->value(), 54442);
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_networkDiscoveryMode")->currentText(), "Multicast");
    EXPECT_EQ(stamp(), applied) << "following the options writes nothing";
}

// A port past 65535 or a multicast group that is not one is shown as refused (red, the reason as
// its tooltip) and never applied, instead of being cut to four digits or taken as it is; the next
// good value applies and clears the mark.
TEST_F(PanelOptionsTest, ARefusedPortOrGroupIsShownRedAndNotApplied) {
    struct Case {
        const char* field;
        const char* refused;
        const char* good;
        const char* key;
        const char* why; // a word of the tooltip
    };
    const Case cases[] = {
        {"spin_networkPort", "70000", "54443", "networkPort", "65535"},
        {"spin_networkPort", "99999", "1", "networkPort", "65535"},
        {"text_networkMulticastGroup", "abc", "239.4.6.9", "networkMulticastGroup", "multicast"},
        {"text_networkMulticastGroup", "192.168.1.1", "224.0.0.1", "networkMulticastGroup", "multicast"},
        {"text_networkMulticastGroup", "239.1.1", "239.255.255.255", "networkMulticastGroup", "multicast"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.refused);
        options().setDefaults();
        auto panel = std::make_unique<NodeDBWidget>();
        panel->show();
        QApplication::setActiveWindow(panel.get());
        tick();
        auto* field = panel->findChild<QWidget*>(c.field);
        ASSERT_NE(field, nullptr);
        const auto before = snapshot(options());
        const u64 stampBefore = stamp();
        const int portBefore = AppContext().network().port();
        const auto typeAndReturn = [&](const char* text) {
            field->setFocus(Qt::OtherFocusReason);
            QTest::keySequence(field, QKeySequence::SelectAll);
            QTest::keyClicks(field, text);
            QTest::keyClick(field, Qt::Key_Return);
            tick();
        };
        typeAndReturn(c.refused);
        const QString shown = field->property("value").isValid() ? QString::number(field->property("value").toInt())
                                                                 : field->property("text").toString();
        EXPECT_EQ(shown, c.refused) << "the typed value was cut";
        EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{}));
        EXPECT_EQ(stamp(), stampBefore);
        EXPECT_EQ(AppContext().network().port(), portBefore);
        EXPECT_TRUE(field->toolTip().contains(c.why)) << field->toolTip().toStdString();
        EXPECT_TRUE(field->styleSheet().contains("color")) << "not shown as refused";
        // The colour reaches the pixels: the field's text is drawn red.
        const QImage picture = field->grab().toImage();
        int red = 0;
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x) {
                const QColor pixel = picture.pixelColor(x, y);
                if (pixel.red() > 180 && pixel.green() < 120 && pixel.blue() < 120) ++red;
            }
        EXPECT_GT(red, 5) << "no red text in the field";

        typeAndReturn(c.good);
        EXPECT_EQ(changed(before, snapshot(options())), (std::map<std::string, std::string>{{c.key, c.good}}));
        EXPECT_TRUE(field->toolTip().isEmpty()) << field->toolTip().toStdString();
        EXPECT_TRUE(field->styleSheet().isEmpty());
    }
}

TEST_F(PanelOptionsTest, CameraPanelShowsItsOptionsWithoutWritingThem) {
    options().autoConnect = false;
    options().autoImport = true;
    options().defaultStorage = "JPEG";
    options().defaultFocusMode = "Manual focus"; // names no entry: the box stays at its first entry
    options().cameradbShowFilters = true;
    auto panel = std::make_unique<CameraDBWidget>();
    EXPECT_FALSE(panel->findChild<QCheckBox*>("check_autoConnect")->isChecked());
    EXPECT_TRUE(panel->findChild<QCheckBox*>("check_autoImport")->isChecked());
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_defaultStorage")->currentText(), "JPEG");
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_defaultFocusMode")->currentText(), "Not set");
    EXPECT_TRUE(panel->findChild<QToolButton*>("buttonFilters")->isChecked());
    EXPECT_STREQ(string_cstr(options().defaultFocusMode), "Manual focus") << "showing writes nothing back";

    // Changed elsewhere: the panel follows at the next optionsChanged, writing nothing.
    options().autoSynchroniseTime = true;
    options().defaultControlMode = "Camera";
    options().apply();
    const u64 applied = stamp();
    tick();
    EXPECT_TRUE(panel->findChild<QCheckBox*>("check_autoSynchroniseTime")->isChecked());
    EXPECT_EQ(panel->findChild<QComboBox*>("combo_defaultControlMode")->currentText(), "Camera");
    EXPECT_EQ(stamp(), applied);
}

} // namespace
} // namespace qm::test
