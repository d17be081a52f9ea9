// The barcode panel's options drop-down and the companion QR code generator: each control writes its
// option and applies, filling writes nothing and plays nothing, the camera filter is written when its
// editing is finished; the generator's desktop entry is looked for in the user's applications folder
// first and started through gio, and its absence is reported in a box.

#include "barcodedb_fixture.h"

#include "qm/app/gui/gui_sound.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace qm::test {
namespace {

// The barcode options as one comparable record.
struct BarcodeOptions {
    // Expected values are written as positional lists, so the order counts: {true, true, false,
    // false, "QRCode", ""} means auto scan and sound on, restrict and camera limit off. A new
    // member must be added to those lists, to current_barcode_options and to PrintTo.
    bool autoScan, playSound, restrict, filter;
    std::string format, cameraFilter;
    bool operator==(const BarcodeOptions&) const = default;
};

// The strings are copied into the record, so a snapshot taken before a step stays as it was when
// the options change afterwards.
BarcodeOptions current_barcode_options() {
    const Options& o = AppContext().options();
    return {o.autoScanBarcode,       o.playBarcodeSound,           o.restrictBarcodeFormat,
            o.filterBarcodeScanning, string_cstr(o.barcodeFormat), string_cstr(o.barcodeCameraFilter)};
}

// GoogleTest finds this overload by argument lookup and uses it in failure messages. The flags
// come out as digits in member order; the defaults print as "0100 QRCode []".
void PrintTo(const BarcodeOptions& o, std::ostream* out) {
    *out << o.autoScan << o.playSound << o.restrict << o.filter << " " << o.format << " [" << o.cameraFilter
         << "]";
}

// Waits (serving events) until the file exists; false after 60 seconds.
bool wait_for_file(const std::string& path) {
    // A steady clock keeps the limit at 60 seconds even when the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // Existing is not enough: a shell redirection creates the file empty before the command
        // writes to it. The first non-empty state is accepted, so a writer with several lines has
        // to put the finished file in place by renaming, as the fake gio below does.
        if (std::filesystem::exists(path) && std::filesystem::file_size(path) > 0) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of its statement, so the text is complete, and the script no longer open for
// writing, before it is made executable and run.
void write_file(const std::string& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    if (executable)
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
}

// Records the text and buttons of each message box as it is shown (before it is answered).
class MessageBoxRecorder : public QObject {
public:
    // A filter on the application object sees the events of the widgets, so a box that the panel
    // creates internally is caught without a pointer to it.
    MessageBoxRecorder() { qApp->installEventFilter(this); }
    ~MessageBoxRecorder() override { qApp->removeEventFilter(this); }
    struct Box {
        QString title, text;
        QMessageBox::Icon icon;
        QStringList buttons;
    };
    std::vector<Box> boxes;

protected:
    // The values are copied at the Show event because the box may be gone once the click that
    // opened it returns. Returning false lets the event go on, so the box still appears and can be
    // answered.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() == QEvent::Show)
            if (auto* box = qobject_cast<QMessageBox*>(object)) {
                QStringList buttons;
                // The mnemonic mark is removed, so a button labelled "&Close" is recorded as
                // "Close" whether or not the style adds one.
                for (QAbstractButton* button : box->buttons())
                    buttons.append(button->text().remove('&'));
                boxes.push_back({box->windowTitle(), box->text(), box->icon(), buttons});
            }
        return false;
    }
};

class BarcodeOptionsTest : public BarcodePanelTest {
protected:
    void TearDown() override {
        // The tests hand over the address of a RecordingSounds on their own stack, so the pointer
        // is cleared before the base class takes the rest down.
        gui().setSoundPlayer(nullptr);
        BarcodePanelTest::TearDown();
    }
};

TEST_F(BarcodeOptionsTest, EachControlWritesItsOptionAndApplies) {
    auto panel = makeBarcodePanel();
    RecordingSounds sounds;
    gui().setSoundPlayer(&sounds);
    EXPECT_EQ(current_barcode_options(), (BarcodeOptions{false, true, false, false, "QRCode", ""}))
        << "the defaults";
    auto* autoScan = child<QCheckBox>(panel.get(), "check_autoScanBarcode");
    auto* sound = child<QCheckBox>(panel.get(), "check_playBarcodeSound");
    auto* restrict = child<QCheckBox>(panel.get(), "check_restrictBarcodeFormat");
    auto* combo = child<QComboBox>(panel.get(), "combo_barcodeFormat");
    auto* limit = child<QCheckBox>(panel.get(), "check_filterBarcodeScanning");
    auto* filter = child<QLineEdit>(panel.get(), "text_barcodeCameraFilter");
    EXPECT_TRUE(sound->isChecked());
    // The combo and the camera field start disabled because their check boxes are off. The steps
    // below therefore switch Restrict on before picking a format, and Limit to Camera before
    // typing.
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_FALSE(filter->isEnabled());

    struct Step {
        const char* what;
        std::function<void()> act;
        BarcodeOptions expected;
    };
    // The steps run on one panel and add up: each expected record is the one before it with a
    // single member changed. "Limit to Camera", for instance, keeps the "Aztec" that the Home key
    // picked one step earlier. A step inserted in the middle changes the records after it.
    const Step steps[] = {
        {"Auto Scan", [&] { autoScan->setChecked(true); }, {true, true, false, false, "QRCode", ""}},
        {"Restrict", [&] { restrict->setChecked(true); }, {true, true, true, false, "QRCode", ""}},
        {"format picked in the list",
         [&] { ASSERT_TRUE(pickInList(combo, "Code128")); },
         {true, true, true, false, "Code128", ""}},
        {"format by key",
         [&] { ASSERT_TRUE(keyOnClosedCombo(combo, Qt::Key_Home)); },
         {true, true, true, false, "Aztec", ""}},
        {"Limit to Camera", [&] { limit->setChecked(true); }, {true, true, true, true, "Aztec", ""}},
        {"camera filter typed and Return",
         [&] { typeAndReturn(filter, "Cam 1"); },
         {true, true, true, true, "Aztec", "Cam 1"}},
        {"sound off", [&] { sound->setChecked(false); }, {true, false, true, true, "Aztec", "Cam 1"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Taken anew for each step, so an earlier step's apply cannot stand in for a control that
        // writes its option without applying.
        const u64 before = stamp();
        step.act();
        EXPECT_EQ(current_barcode_options(), step.expected);
        EXPECT_GT(stamp(), before) << "applied";
    }
    EXPECT_TRUE(sounds.played.empty()) << "switching the sound off plays nothing";

    // The camera filter is written only when its editing is finished.
    const u64 before = stamp();
    // Selecting the old text first makes the typing replace it; otherwise the field would end as
    // "Cam 1Other".
    QTest::keySequence(filter, QKeySequence::SelectAll);
    QTest::keyClicks(filter, "Other");
    EXPECT_EQ(current_barcode_options().cameraFilter, "Cam 1");
    EXPECT_EQ(stamp(), before);
    QTest::keyClick(filter, Qt::Key_Return);
    EXPECT_EQ(current_barcode_options().cameraFilter, "Other");
}

TEST_F(BarcodeOptionsTest, FillingWritesNothingPlaysNothingAndTheSoundPlaysOnceWhenSwitchedOn) {
    auto panel = makeBarcodePanel();
    RecordingSounds sounds;
    gui().setSoundPlayer(&sounds);
    // The options are set directly, behind the panel's back, with values that differ from the
    // defaults, so a control that was not filled shows up. The stamp is read after these writes
    // and can then move only through the filling itself.
    Options& o = options();
    o.autoScanBarcode = true;
    o.playBarcodeSound = false;
    o.restrictBarcodeFormat = true;
    o.filterBarcodeScanning = true;
    from_qstring("DataMatrix", o.barcodeFormat);
    from_qstring("Left camera", o.barcodeCameraFilter);
    const BarcodeOptions stored = current_barcode_options();
    const u64 before = stamp();
    // No tick follows before the checks, so the panel has to fill its controls within the emit
    // itself.
    emit gui().optionsChanged();
    EXPECT_EQ(stamp(), before) << "filling writes nothing";
    EXPECT_EQ(current_barcode_options(), stored);
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "check_autoScanBarcode")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(panel.get(), "check_playBarcodeSound")->isChecked());
    EXPECT_EQ(child<QComboBox>(panel.get(), "combo_barcodeFormat")->currentText(), QString("DataMatrix"));
    EXPECT_TRUE(child<QComboBox>(panel.get(), "combo_barcodeFormat")->isEnabled());
    EXPECT_EQ(child<QLineEdit>(panel.get(), "text_barcodeCameraFilter")->text(), QString("Left camera"));
    EXPECT_TRUE(child<QLineEdit>(panel.get(), "text_barcodeCameraFilter")->isEnabled());

    // Filled on while silent: still nothing played.
    o.playBarcodeSound = true;
    // This fill turns the sound box from off to on, the same change that plays the sound when a
    // user makes it.
    emit gui().optionsChanged();
    EXPECT_TRUE(sounds.played.empty()) << "filling plays nothing";

    auto* sound = child<QCheckBox>(panel.get(), "check_playBarcodeSound");
    // The fill left the box checked, and setChecked(true) on a checked box signals nothing. It has
    // to go off first for the next line to count as switching on.
    sound->setChecked(false);
    EXPECT_TRUE(sounds.played.empty());
    sound->setChecked(true);
    ASSERT_EQ(sounds.played.size(), 1u);
    EXPECT_EQ(sounds.played[0], SOUND_Barcode);
    tick(); // the applied options come back through optionsChanged
    EXPECT_EQ(sounds.played.size(), 1u);
}

// ---- the companion QR code generator ----

TEST_F(BarcodeOptionsTest, QRCodeGeneratorInTheUserFolderIsLaunchedThroughGioWithoutCheckingTheOther) {
    TempDir bin;
    const std::string record = bin.file("gio-arguments");
    write_file(bin.file("gio"),
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + ".tmp'\nmv '" +
                   record + ".tmp' '" + record + "'\n",
               true);
    const char* path = getenv("PATH");
    // Put in front, the folder makes the fake win over an installed gio; the old PATH stays behind
    // it because the script itself needs mv.
    ScopedEnv env("PATH", bin.path() + ":" + (path ? path : ""));
    FolderScope user;
    folder_set_special(user, FOLDERKIND_UserApplications);
    const std::string entry = std::string(folder_cstr(user)) + "/halvorine-qr-code.desktop";
    // Exec is only filler here: the fake gio records the path of the entry and does not run it.
    write_file(entry, "[Desktop Entry]\nType=Application\nName=QR\nExec=true\n");

    auto panel = makeBarcodePanel();
    LogCapture log(LOGCATEGORY_App);
    child<QPushButton>(panel.get(), "buttonQRCodeGenerator")->click();
    ASSERT_TRUE(wait_for_file(record)) << "the fake gio was not started";
    EXPECT_EQ(read_file(record), "launch\n" + entry + "\n") << "two arguments: launch and the entry";
    std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    // Comparing the whole list matters: a second "checking:" line would mean that the other folder
    // was looked at although the entry had been found.
    EXPECT_EQ(info, std::vector<std::string>({"checking: " + entry, "launching: " + entry})) << log.text();
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

TEST_F(BarcodeOptionsTest, QRCodeGeneratorEntryIsStartedByTheRealGio) {
    TempDir work;
    // The blank in the file name is deliberate: it only works when the quoted argument in Exec
    // reaches the script in one piece.
    const std::string marker = work.file("marker file");
    FolderScope user;
    folder_set_special(user, FOLDERKIND_UserApplications);
    const std::string entry = std::string(folder_cstr(user)) + "/halvorine-qr-code.desktop";
    write_file(work.file("write-marker"), "#!/bin/sh\necho started > \"$1\"\n", true);
    // Program and argument are quoted separately, so the script receives the marker's path as $1
    // and writes "started" to it.
    write_file(entry, "[Desktop Entry]\nType=Application\nName=QR Code Generator\nExec=\"" +
                          work.file("write-marker") + "\" \"" + marker + "\"\n");

    auto panel = makeBarcodePanel();
    child<QPushButton>(panel.get(), "buttonQRCodeGenerator")->click();
    ASSERT_TRUE(wait_for_file(marker)) << "the entry's program did not run";
    EXPECT_EQ(read_file(marker), "started\n");
}

TEST_F(BarcodeOptionsTest, MissingQRCodeGeneratorIsReportedInABoxAfterCheckingBothFolders) {
    FolderScope user, system;
    folder_set_special(user, FOLDERKIND_UserApplications);
    folder_set_special(system, FOLDERKIND_Applications);
    const std::string systemEntry = std::string(folder_cstr(system)) + "/halvorine-qr-code.desktop";
    // An installed entry would be launched instead of reported, so the test stops here with an
    // explanation rather than failing further down.
    ASSERT_FALSE(std::filesystem::exists(systemEntry))
        << systemEntry << " is installed on this machine: nothing installs it on a test machine";

    auto panel = makeBarcodePanel();
    LogCapture log(LOGCATEGORY_App);
    MessageBoxRecorder boxes;
    ModalAnswerer answers;
    // Queued before the click, because the modal box holds the click until it is answered. No
    // answer pending afterwards shows that the box did come up and took it.
    answers.button("Close");
    child<QPushButton>(panel.get(), "buttonQRCodeGenerator")->click();
    EXPECT_EQ(answers.pending(), 0);
    EXPECT_TRUE(answers.errors().empty());
    // The list ends after the two checks, so it also proves that no launch was tried.
    EXPECT_EQ(log.messages(LOGLEVEL_Info),
              std::vector<std::string>(
                  {"checking: " + std::string(folder_cstr(user)) + "/halvorine-qr-code.desktop",
                   "checking: " + systemEntry}))
        << "the user's folder first";
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              std::vector<std::string>({"failed to find location of QR Code Generator app"}));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].title, QString("Failed to launch QR Code Generator app"));
    EXPECT_EQ(boxes.boxes[0].text,
              QString("Unable to find QR Code Generator app.\nPlease check that it has been installed."));
    EXPECT_EQ(boxes.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.boxes[0].buttons, QStringList({"Close"}));
}

} // namespace
} // namespace qm::test
