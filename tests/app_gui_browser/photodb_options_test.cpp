// The photo panel's Options drop-down: the photo options and the four metadata field choosers, each
// control written to its option at once and refilled from the options without writing them.

#include "photodb_fixture.h"

#include "qm/app/gui/gui_sound.h"
#include "qm/core/string.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QToolButton>

#include <functional>

namespace qm::test {
namespace {

// A missing mapping reads "(none)", which keeps it apart from the empty text that is stored when a
// chooser is set to None.
std::string mapping_text(const String* text) {
    return text ? std::string(string_cstr(*text)) : std::string("(none)");
}

// The options the drop-down edits, as one comparable record.
struct PhotoOptions {
    bool playPhotoSound, wakeScreenSaver, confirmDeleteOperations, deleteFilesFromDisk, addMetadataToPhotos;
    std::string mapping[4];
    // The mappings compare by content, and every field takes part, so a control that also changes
    // a neighbouring option fails the comparison.
    bool operator==(const PhotoOptions&) const = default;
};

// The texts are copied into the record, so a snapshot stays as it was when the options change
// later.
PhotoOptions current_photo_options() {
    const Options& o = AppContext().options();
    return {o.playPhotoSound,
            o.wakeScreenSaver,
            o.confirmDeleteOperations,
            o.deleteFilesFromDisk,
            o.addMetadataToPhotos,
            {mapping_text(o.metadataMapping(0)), mapping_text(o.metadataMapping(1)),
             mapping_text(o.metadataMapping(2)), mapping_text(o.metadataMapping(3))}};
}

// googletest finds this by argument lookup and uses it when a comparison fails. The flags print as
// digits in the order of the fields: with only wakeScreenSaver and confirmDeleteOperations set,
// the text starts with 01100.
void PrintTo(const PhotoOptions& o, std::ostream* out) {
    *out << o.playPhotoSound << o.wakeScreenSaver << o.confirmDeleteOperations << o.deleteFilesFromDisk
         << o.addMetadataToPhotos << " [" << o.mapping[0] << "|" << o.mapping[1] << "|" << o.mapping[2] << "|"
         << o.mapping[3] << "]";
}

class PhotoOptionsTest : public PhotoPanelTest {
protected:
    // The recording players are locals of the test bodies and are gone by now, so the pointer to
    // them is dropped before the base class takes the rest down.
    void TearDown() override {
        gui().setSoundPlayer(nullptr);
        PhotoPanelTest::TearDown();
    }
};

TEST_F(PhotoOptionsTest, FreshOptionsAndTheChooserRows) {
    auto panel = makePanel();
    EXPECT_FALSE(child<QCheckBox>(panel.get(), "check_playPhotoSound")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "check_wakeScreenSaver")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "check_confirmDeleteOperations")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(panel.get(), "check_deleteFilesFromDisk")->isChecked());
    EXPECT_FALSE(child<QCheckBox>(panel.get(), "check_addMetadataToPhotos")->isChecked());

    auto* form = child<QFormLayout>(panel.get(), "photoMetadataFieldsLayout");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->labelAlignment(), Qt::AlignRight | Qt::AlignVCenter);
    const QList<QComboBox*>& combos = panel->metadataCombos();
    ASSERT_EQ(combos.size(), 4);
    ASSERT_EQ(form->rowCount(), 4);
    const QStringList labels = {"UserComment:", "ImageDescription:", "Copyright:", "Artist:"};
    const QStringList current = {"Barcode", "None", "None", "None"};
    // The row number is also the mapping's index, so row 0 (UserComment) edits mapping 0 and row 3
    // (Artist) edits mapping 3. The later tests reach the choosers by these indexes.
    for (int row = 0; row < 4; ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), labels[row]);
        EXPECT_EQ(form->itemAt(row, QFormLayout::FieldRole)->widget(), combos[row]);
        EXPECT_EQ(combos[row]->parentWidget(), child<QWidget>(panel.get(), "photoMetadataFieldsPanel"));
        EXPECT_EQ(items(combos[row]), QStringList({"None", "Barcode", "Session Name", "Unique Tag",
                                                   "Camera Name", "Camera Group"}));
        // The item data holds the key that goes into the option, which differs from the shown
        // text: "Session Name" is stored as "SessionName". The key "None" is the exception, as
        // picking it stores an empty text.
        QStringList keys;
        for (int i = 0; i < combos[row]->count(); ++i)
            keys.append(combos[row]->itemData(i, Qt::UserRole).toString());
        EXPECT_EQ(keys,
                  QStringList({"None", "Barcode", "SessionName", "UniqueTag", "CameraName", "CameraGroup"}));
        EXPECT_EQ(combos[row]->currentText(), current[row]);
        EXPECT_FALSE(combos[row]->isEnabled()) << "disabled while Add Metadata is off";
    }
}

TEST_F(PhotoOptionsTest, EachControlWritesItsOptionAndApplies) {
    auto panel = makePanel();
    PhotoDBWidget* p = panel.get();
    const QList<QComboBox*> combos = p->metadataCombos();
    // A step pairs the change made on the panel with the same change made on the expected record,
    // so both sides move on together.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::function<void(PhotoOptions&)> expect;
    };
    // Add Metadata is switched on before the three chooser steps because the choosers are disabled
    // until then. A new step that picks from a chooser belongs after it.
    const std::vector<Step> steps = {
        {"Wake Screen Saver off", [&] { child<QCheckBox>(p, "check_wakeScreenSaver")->setChecked(false); },
         [](PhotoOptions& o) { o.wakeScreenSaver = false; }},
        {"Confirm Delete off",
         [&] { child<QCheckBox>(p, "check_confirmDeleteOperations")->setChecked(false); },
         [](PhotoOptions& o) { o.confirmDeleteOperations = false; }},
        {"Delete Files on", [&] { child<QCheckBox>(p, "check_deleteFilesFromDisk")->setChecked(true); },
         [](PhotoOptions& o) { o.deleteFilesFromDisk = true; }},
        {"Add Metadata on", [&] { child<QCheckBox>(p, "check_addMetadataToPhotos")->setChecked(true); },
         [](PhotoOptions& o) { o.addMetadataToPhotos = true; }},
        {"Artist: Session Name", [&] { ASSERT_TRUE(pickInList(combos[3], "Session Name")); },
         [](PhotoOptions& o) { o.mapping[3] = "SessionName"; }},
        {"Copyright: Camera Group", [&] { ASSERT_TRUE(pickInList(combos[2], "Camera Group")); },
         [](PhotoOptions& o) { o.mapping[2] = "CameraGroup"; }},
        {"UserComment: None", [&] { ASSERT_TRUE(pickInList(combos[0], "None")); },
         [](PhotoOptions& o) { o.mapping[0] = ""; }},
        {"Play Sound on", [&] { child<QCheckBox>(p, "check_playPhotoSound")->setChecked(true); },
         [](PhotoOptions& o) { o.playPhotoSound = true; }},
    };
    // The record starts from the options in force and gathers the changes of the steps, so each
    // comparison also shows that the earlier steps' values are still there.
    PhotoOptions expected = current_photo_options();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The stamp is read anew for each step; a control that changed its option without applying
        // it would leave the stamp where it was.
        const u64 before = stamp();
        step.change();
        step.expect(expected);
        EXPECT_EQ(current_photo_options(), expected);
        EXPECT_GT(stamp(), before) << "applied";
    }
    for (QComboBox* combo : combos)
        EXPECT_TRUE(combo->isEnabled());
    // The loop has left Add Metadata on, so this covers the way back: the choosers follow the
    // check box in both directions.
    child<QCheckBox>(p, "check_addMetadataToPhotos")->setChecked(false);
    for (QComboBox* combo : combos)
        EXPECT_FALSE(combo->isEnabled());
}

TEST_F(PhotoOptionsTest, OptionsChangedElsewhereFillTheControlsWithoutWriting) {
    auto panel = makePanel();
    RecordingSounds sounds;
    gui().setSoundPlayer(&sounds);
    // The options are set directly and not applied, so the panel knows nothing of them until the
    // signal below is emitted.
    Options& o = options();
    o.playPhotoSound = true;
    o.deleteFilesFromDisk = true;
    o.addMetadataToPhotos = true;
    o.photodb.showFilters = true;
    *o.metadataMapping(1) = string_make("UniqueTag");
    *o.metadataMapping(3) = string_make("Written By Hand");
    // Taken after the direct changes and before the signal, so that a difference could come only
    // from the panel filling its controls.
    const u64 before = stamp();
    emit gui().optionsChanged();
    EXPECT_EQ(stamp(), before) << "filling writes nothing";
    EXPECT_TRUE(sounds.played.empty()) << "filling plays nothing";
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "check_playPhotoSound")->isChecked());
    EXPECT_TRUE(child<QCheckBox>(panel.get(), "check_deleteFilesFromDisk")->isChecked());
    EXPECT_TRUE(child<QToolButton>(panel.get(), "buttonFilters")->isChecked());
    EXPECT_TRUE(child<QWidget>(panel.get(), "filterBar")->isVisible());
    const QList<QComboBox*>& combos = panel->metadataCombos();
    EXPECT_EQ(combos[1]->currentText(), "Unique Tag");
    EXPECT_EQ(combos[3]->currentText(), "None") << "a mapping that names no attribute shows None";
    // This chooser is enabled because addMetadataToPhotos was filled in as true, although its own
    // text matches no entry.
    EXPECT_TRUE(combos[3]->isEnabled());
    EXPECT_EQ(mapping_text(o.metadataMapping(3)), "Written By Hand") << "and stays until the chooser changes";
}

TEST_F(PhotoOptionsTest, PlaySoundPlaysOnceWhenChecked) {
    auto panel = makePanel();
    RecordingSounds sounds;
    gui().setSoundPlayer(&sounds);
    auto* check = child<QCheckBox>(panel.get(), "check_playPhotoSound");
    check->setChecked(true);
    // Counted before a tick, so the sound comes from the click itself and not from the options
    // coming back.
    ASSERT_EQ(sounds.played.size(), 1U);
    EXPECT_EQ(sounds.played[0], SOUND_Photo);
    tick(); // the applied options come back through optionsChanged
    check->setChecked(false);
    tick();
    // The count covers both ticks as well: had the refill after checking played again, there would
    // be two sounds here.
    EXPECT_EQ(sounds.played.size(), 1U) << "unchecking is silent";
}

} // namespace
} // namespace qm::test
