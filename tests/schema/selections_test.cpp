// Selections: what reset and clear keep, and when a node or photo selection is valid.

#include "qm/core/string.h"
#include "qm/schema/selections.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using SelectionsTest = CoreTest;

TEST_F(SelectionsTest, NewSelectionsSelectNothing) {
    const CameraSelection cameras;
    EXPECT_EQ(cameras.mode, CAMERASELECTION_None);
    EXPECT_EQ(cameras.cameraId.value, -1);
    EXPECT_TRUE(cameras.cameraIds.empty());
    EXPECT_TRUE(string_is_empty(cameras.group));
    const BarcodeSelection barcodes;
    EXPECT_EQ(barcodes.mode, BARCODESELECTION_None);
    EXPECT_EQ(barcodes.barcodeId.value, -1);
    EXPECT_FALSE(NodeSelection().isValid());
    EXPECT_FALSE(PhotoSelection().isValid());
}

TEST_F(SelectionsTest, ValidityFollowsTheMode) {
    struct Case {
        const char* what;
        PhotoSelectionMode mode;
        s64 id;
        std::vector<PhotoId> ids;
        bool valid;
    };
    // The mode decides which field counts. None is invalid even with an id and a list filled in,
    // Single needs an id above 0, Multiple needs a list that is not empty, and All needs neither.
    const Case cases[] = {
        {"none", PHOTOSELECTION_None, 5, {PhotoId(5)}, false},
        {"single without id", PHOTOSELECTION_Single, -1, {}, false},
        {"single with 0", PHOTOSELECTION_Single, 0, {}, false},
        {"single", PHOTOSELECTION_Single, 7, {}, true},
        {"multiple, empty", PHOTOSELECTION_Multiple, -1, {}, false},
        {"multiple", PHOTOSELECTION_Multiple, -1, {PhotoId(1), PhotoId(2)}, true},
        {"all", PHOTOSELECTION_All, -1, {}, true},
    };
    for (const Case& c : cases) {
        PhotoSelection photos;
        photos.mode = c.mode;
        photos.photoId = PhotoId(c.id);
        photos.photoIds = c.ids;
        EXPECT_EQ(photos.isValid(), c.valid) << "photos, " << c.what;

        // Node selections share the rule; their modes have the same values.
        NodeSelection nodes;
        // The mode is converted by number, so reordering either enum would make the node half of a
        // case test a different mode than its text says.
        nodes.mode = NodeSelectionMode(c.mode);
        nodes.nodeId = NodeId(c.id);
        for (const PhotoId& id : c.ids)
            nodes.nodeIds.push_back(NodeId(id.value));
        EXPECT_EQ(nodes.isValid(), c.valid) << "nodes, " << c.what;
    }
}

TEST_F(SelectionsTest, ClearEmptiesTheListAndResetKeepsIt) {
    PhotoSelection photos;
    photos.mode = PHOTOSELECTION_Multiple;
    photos.photoIds = {PhotoId(1), PhotoId(2), PhotoId(3)};
    photos.reset();
    EXPECT_EQ(photos.mode, PHOTOSELECTION_None);
    EXPECT_EQ(photos.photoId.value, -1);
    // The list outlives reset. Setting the mode back to Multiple, as done next, makes the same
    // three photos selected again without refilling it.
    EXPECT_EQ(photos.photoIds.size(), 3u);

    photos.mode = PHOTOSELECTION_Multiple;
    photos.clear();
    EXPECT_EQ(photos.mode, PHOTOSELECTION_None);
    EXPECT_TRUE(photos.photoIds.empty());
    // std::vector::clear leaves the capacity alone. Replacing the list with a fresh vector would
    // also empty it, but would fail this check.
    EXPECT_GE(photos.photoIds.capacity(), 3u) << "clear keeps the list's storage";

    BarcodeSelection barcodes;
    barcodes.mode = BARCODESELECTION_Single;
    barcodes.barcodeId = BarcodeId(9);
    barcodes.barcodeIds = {BarcodeId(9)};
    barcodes.reset();
    EXPECT_EQ(barcodes.barcodeId.value, -1);
    // The one id in the list survives reset although the single id is back at -1. Only the clear
    // below removes it.
    EXPECT_EQ(barcodes.barcodeIds.size(), 1u);
    barcodes.clear();
    EXPECT_TRUE(barcodes.barcodeIds.empty());

    NodeSelection nodes;
    nodes.mode = NODESELECTION_Single;
    nodes.nodeId = NodeId(4);
    nodes.clear();
    EXPECT_EQ(nodes.mode, NODESELECTION_None);
    EXPECT_EQ(nodes.nodeId.value, -1);
}

TEST_F(SelectionsTest, ResetAndClearEmptyTheCameraGroup) {
    // Runs the same setup through reset and then clear. The flag is printed with each failure: 0
    // means reset, 1 means clear.
    for (bool clear : {false, true}) {
        CameraSelection cameras;
        cameras.mode = CAMERASELECTION_Group;
        cameras.group = "left rig";
        cameras.cameraIds = {CameraId(2)};
        if (clear)
            cameras.clear();
        else
            cameras.reset();
        EXPECT_EQ(cameras.mode, CAMERASELECTION_None) << clear;
        // The group name is emptied by both calls, unlike the id list, which only clear empties.
        EXPECT_TRUE(string_is_empty(cameras.group)) << clear;
        // Compares against the flag itself: after reset the one id is still there, so empty() is
        // false, and after clear it is true.
        EXPECT_EQ(cameras.cameraIds.empty(), clear);
    }
}

} // namespace
} // namespace qm::test
