// The command slots of the commands object: their places and argument types in the meta-object,
// and, invoked by index on the real grid, the requests each sends to the camera thread for every
// kind of camera selection.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"

#include <QMetaMethod>
#include <QSignalSpy>

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qm::test {

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The camera properties in the order of their numbers, as the property commands name them.
const char* const PropertyNames[] = {
    "Aperture",          "ShutterSpeed", "ISO",          "Exposure",       "Quality",
    "ProgramMode",       "MeteringMode", "FocusMode",    "DriveMode",      "WhiteBalance",
    "ColourTemperature", "Storage",      "MirrorLockup", "PixelShiftMode", "ControlMode"};

// Every command slot from own index 41 on, in order.
std::vector<std::string> command_signatures() {
    // The position in this list is the contract: entry i must sit at own index 41 + i of the
    // meta-object. These first 37 entries cover 41 to 77, so a slot added or moved in the middle
    // shifts every index after it, and the list has to change in the same place.
    std::vector<std::string> s = {"barcodeActivateIndex(QModelIndex)",
                                  "cameraActivate(QModelIndex)",
                                  "nodeActivate(QModelIndex)",
                                  "photoActivate(QModelIndex)",
                                  "detectCameras()",
                                  "syncClocks()",
                                  "checkClocks()",
                                  "syncBatchNumber()",
                                  "cameraConnect()",
                                  "cameraDisconnect()",
                                  "cameraShoot()",
                                  "cameraMultiShoot()",
                                  "cameraAutofocus()",
                                  "cameraIdentify()",
                                  "cameraPressShutterButton()",
                                  "cameraSetShutterButtonOff()",
                                  "cameraSetShutterButtonHalf()",
                                  "cameraSetShutterButtonFull()",
                                  "cameraPowerZoomPosition(int)",
                                  "cameraPowerZoomTele()",
                                  "cameraPowerZoomWide()",
                                  "cameraPowerZoomStop()",
                                  "cameraRename()",
                                  "cameraSetGroup()",
                                  "cameraSetTriggerIndex()",
                                  "cameraSetOrientation(qm::Orientation)",
                                  "cameraLiveviewFocusNear1()",
                                  "cameraLiveviewFocusNear2()",
                                  "cameraLiveviewFocusNear3()",
                                  "cameraLiveviewFocusFar1()",
                                  "cameraLiveviewFocusFar2()",
                                  "cameraLiveviewFocusFar3()",
                                  "cameraLiveviewPosition(int,int)",
                                  "cameraEnableLiveview(bool)",
                                  "cameraEnableLiveviewZoom(bool)",
                                  "cameraEnableLiveviewDOF(bool)",
                                  "cameraEnableVideo(bool)"};
    // The 15 set slots follow the order of PropertyNames and take own indices 78 to 92. ISO, the
    // third name, gives cameraSetISO(QString) at 80.
    for (const char* name : PropertyNames)
        s.push_back(std::string("cameraSet") + name + "(QString)");
    // These three take 93 to 95. They are not in PropertyNames because their arguments are
    // numbers, not strings, and they have no decrement or increment slot in this list.
    s.insert(s.end(),
             {"cameraSetBulbTimer(double)", "cameraSetLiveviewFPS(int)", "cameraSetLiveviewVideoFPS(int)"});
    // All decrement slots come before all increment slots, 96 to 110 and then 111 to 125. Joining
    // the two loops would interleave the pairs and break the order.
    for (const char* name : PropertyNames)
        s.push_back(std::string("cameraDecr") + name + "()");
    for (const char* name : PropertyNames)
        s.push_back(std::string("cameraIncr") + name + "()");
    // The last 53 entries run from 126 to 178, which brings the list to 37 + 15 + 3 + 15 + 15 + 53
    // = 138.
    s.insert(s.end(), {"cameraFormat()",
                       "cameraFormatAll()",
                       "cameraImportPhotos()",
                       "cameraImportPhotosAll()",
                       "cameraSetTriggerInterval(int)",
                       "cameraSetLatchIndex(int)",
                       "cameraEngageLatch()",
                       "cameraReleaseLatch()",
                       "cameraEngageTrigger()",
                       "cameraReleaseTrigger()",
                       "cameraCancelTrigger()",
                       "cameraSynchronisedTrigger()",
                       "nodeRename()",
                       "nodeReconnect()",
                       "nodeAdd()",
                       "nodeRemove()",
                       "nodeSetNetworkMode(qm::GridNetworkMode)",
                       "nodeClean()",
                       "nodeCleanLocal()",
                       "nodeCleanRemote()",
                       "nodeCleanAll()",
                       "nodeTransferLog()",
                       "photoDownload()",
                       "photoTransfer()",
                       "photoReshoot()",
                       "photoView()",
                       "photoRename()",
                       "photoRecomputeName()",
                       "photoScanBarcode()",
                       "photoHide()",
                       "photoUnhide()",
                       "photoSetRating(int)",
                       "photoDelete()",
                       "photoDeleteAndRollback()",
                       "photoBackup()",
                       "photoEdit()",
                       "photoBrowse()",
                       "photoDownloadAll()",
                       "photoTransferAll()",
                       "photoHideAll()",
                       "photoUnhideAll()",
                       "photoDeleteAll()",
                       "photoBackupAll()",
                       "photoCancelBackup()",
                       "photoCancelTransfers()",
                       "barcodeActivate()",
                       "barcodeView()",
                       "barcodeHide()",
                       "barcodeUnhide()",
                       "barcodeHideAll()",
                       "barcodeUnhideAll()",
                       "barcodeDelete()",
                       "barcodeDeleteAll()"});
    return s;
}

// Turns a signature into an index counted from the first method the class itself declares. The
// signature must match exactly, argument types included. An unknown one makes indexOfMethod return
// -1, and an inherited one lies below the offset, so both come out negative and callers can tell
// them from a command slot.
int own_index(const Actions& actions, const char* signature) {
    const QMetaObject* meta = actions.metaObject();
    return meta->indexOfMethod(signature) - meta->methodOffset();
}

} // namespace

TEST_F(CommandsTest, CommandSlotsFollowTheSelectionSlotsInTheirOrderWithTheirArgumentTypes) {
    Actions actions;
    const QMetaObject* meta = actions.metaObject();
    const std::vector<std::string> expected = command_signatures();
    // These two sizes have to agree: 41 methods in front of the commands plus 138 commands make
    // 179 own methods, indices 0 to 178. They are assertions because the loop below would be
    // meaningless, or run past the table, if either were off.
    ASSERT_EQ(expected.size(), 138U);
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 179);
    // The last selection slot keeps its place in front of them.
    EXPECT_EQ(meta->method(meta->methodOffset() + 40).methodSignature().toStdString(),
              "selectPhotoList(QModelIndexList)");
    // Walks the table by position, not by name, so two swapped slots fail here even though both
    // signatures still exist.
    for (size_t i = 0; i < expected.size(); ++i) {
        const int own = 41 + int(i);
        // method() takes an absolute index that counts the inherited methods too, hence the offset
        // is added back.
        const QMetaMethod method = meta->method(meta->methodOffset() + own);
        EXPECT_EQ(method.methodSignature().toStdString(), expected[i]) << "own index " << own;
        EXPECT_EQ(method.methodType(), QMetaMethod::Slot) << "own index " << own;
        EXPECT_EQ(method.access(), QMetaMethod::Public) << "own index " << own;
        // An invalid meta type would mean that Qt's meta-object system does not know the
        // argument's type, as can happen with the project's own enums such as qm::Orientation.
        for (int p = 0; p < method.parameterCount(); ++p)
            EXPECT_TRUE(method.parameterMetaType(p).isValid()) << expected[i] << " argument " << p;
    }
    // Landmarks of the table: the first and last command, the bulb timer between the set and the
    // decrement slots, the first increment slot.
    EXPECT_EQ(own_index(actions, "detectCameras()"), 45);
    // These lookups go the other way, from signature to index, through the same helper the request
    // tests use. The numbers follow from the list: 41 + 37 = 78 for the first property.
    EXPECT_EQ(own_index(actions, "cameraSetAperture(QString)"), 78);
    // 78 plus the 15 set slots.
    EXPECT_EQ(own_index(actions, "cameraSetBulbTimer(double)"), 93);
    // 93 plus the bulb timer and the two frame rates, then the 15 decrement slots: 93 + 3 + 15 =
    // 111.
    EXPECT_EQ(own_index(actions, "cameraIncrAperture()"), 111);
    EXPECT_EQ(own_index(actions, "nodeRename()"), 138);
    EXPECT_EQ(own_index(actions, "photoDownload()"), 148);
    EXPECT_EQ(own_index(actions, "barcodeActivate()"), 171);
    EXPECT_EQ(own_index(actions, "barcodeDeleteAll()"), 178);
}

// ---- the requests of the camera commands ----------------------------------------------------------

struct RequestCase {
    // Used as the lookup key for own_index, so it has to carry the argument types, as in
    // "cameraPowerZoomPosition(int)".
    std::string slot; // the signature
    // Values for the slot's parameters in their order; left empty for a slot without parameters.
    QVariantList arguments;
    Pick pick;
    std::vector<std::string> names;  // the requests, in order (empty: nothing is sent)
    std::vector<std::string> fields; // texts every request's JSON shows
};

// PrintToString picks this up for the trace in check(), so a failure names the slot and the
// selection instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const RequestCase& c) {
    return out << c.slot << " on " << pick_name(c.pick);
}

class CameraRequestsTest : public CommandsTest {
protected:
    // Runs each case as pick, invoke, compare. The assertions return from this function, so a slot
    // that can't be found or invoked ends the whole table, while a wrong request only marks its
    // own case as failed and the later ones still run.
    void check(const std::vector<RequestCase>& cases) {
        for (const RequestCase& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c));
            // A new commands object for each case keeps the selection of one case from leaking
            // into the next, which matters for the cases that pick nothing.
            Actions actions;
            pick(actions, c.pick);
            // Taken as a copy after the pick and before the command, so the comparison at the end
            // sees any change the command makes.
            const CameraSelection before = actions.cameraSelection();
            const int index = own_index(actions, c.slot.c_str());
            // Below 41 are the methods in front of the commands, and a negative value means the
            // signature was not found. Either way the wrong method would be invoked.
            ASSERT_GE(index, 41);
            ASSERT_TRUE(invoke(actions, index, c.arguments));
            // The names below are compared with this case alone, so requests of earlier cases must
            // no longer be in this list.
            const std::vector<RequestRecorder::Request> requests = sent();
            std::vector<std::string> names;
            for (const RequestRecorder::Request& request : requests)
                names.push_back(request.name);
            // Compares number and order as well as names. With an empty c.names a single request
            // is enough to fail, and the field loop below then has nothing to look at, so fields
            // matter only in cases that expect a request.
            EXPECT_THAT(names, ElementsAreArray(c.names));
            for (const RequestRecorder::Request& request : requests)
                for (const std::string& field : c.fields)
                    EXPECT_THAT(request.json, HasSubstr(field));
            // No command changes the selection it acts on.
            EXPECT_EQ(actions.cameraSelection().mode, before.mode);
            EXPECT_EQ(actions.cameraSelection().cameraId, before.cameraId);
        }
    }
};

TEST_F(CameraRequestsTest, EachPropertyCommandSetsOrStepsItsPropertyOnTheSelectedCameras) {
    // Each property adds seven cases: three sets, one increment, one decrement, and a set and an
    // increment with nothing selected. For 15 properties that makes 105.
    std::vector<RequestCase> cases;
    for (const char* name : PropertyNames) {
        // The quotes are part of the searched text, so "ISO" is found only as a whole JSON string
        // and not inside a longer word.
        const std::string property = std::string("\"") + name + "\"";
        for (const Pick pick : {Pick::Group, Pick::Multiple, Pick::All}) {
            // The blanks around f/2.8 are deliberate test data: the expected field keeps them, so
            // the value has to reach the request untrimmed. The same text goes to every property,
            // ISO included, so the command must also pass it on without judging whether it suits
            // the property.
            cases.push_back({std::string("cameraSet") + name + "(QString)",
                             {QString(" f/2.8 ")},
                             pick,
                             {"SetProperty"},
                             {property, "\" f/2.8 \""}});
        }
        cases.push_back(
            {std::string("cameraIncr") + name + "()", {}, Pick::Group, {"IncrementProperty"}, {property}});
        // Both directions use the IncrementProperty request; what marks a decrement is the step of
        // -1 in its JSON.
        cases.push_back({std::string("cameraDecr") + name + "()",
                         {},
                         Pick::Group,
                         {"IncrementProperty"},
                         {property, "-1"}});
        // With no camera selected the slot must still be invokable, but it sends no request.
        cases.push_back(
            {std::string("cameraSet") + name + "(QString)", {QString("100")}, Pick::None, {}, {}});
        cases.push_back({std::string("cameraIncr") + name + "()", {}, Pick::None, {}, {}});
    }
    check(cases);
}

TEST_F(CameraRequestsTest, CameraCommandsSendTheirRequestForTheSelectionOrForEveryCamera) {
    // The None rows show which commands depend on a selection. Connect, Shoot and ImportPhotos
    // send nothing without one, whereas detecting, syncing clocks, multi-shooting, importing from
    // all, and releasing or cancelling the trigger still send their request. Several slots share a
    // request name: cameraMultiShoot sends Shoot, tele and wide both send PowerZoomDirection, and
    // the two frame rates both send LiveviewFPS, where only the JSON field tells them apart.
    // Pressing the shutter button takes two SetShutterButton requests, so its name appears twice.
    check({
        {"detectCameras()", {}, Pick::None, {"DetectCameras"}, {}},
        {"syncClocks()", {}, Pick::None, {"SyncClocks"}, {}},
        {"checkClocks()", {}, Pick::Group, {"CheckClocks"}, {}},
        {"cameraConnect()", {}, Pick::Group, {"Connect"}, {}},
        {"cameraConnect()", {}, Pick::None, {}, {}},
        {"cameraDisconnect()", {}, Pick::Group, {"Disconnect"}, {}},
        {"cameraShoot()", {}, Pick::Group, {"Shoot"}, {}},
        {"cameraShoot()", {}, Pick::None, {}, {}},
        {"cameraMultiShoot()", {}, Pick::Single, {"Shoot"}, {}},
        {"cameraMultiShoot()", {}, Pick::None, {"Shoot"}, {}},
        {"cameraAutofocus()", {}, Pick::Multiple, {"Autofocus"}, {}},
        {"cameraIdentify()", {}, Pick::Group, {"Identify"}, {}},
        {"cameraPressShutterButton()", {}, Pick::Group, {"SetShutterButton", "SetShutterButton"}, {}},
        {"cameraSetShutterButtonHalf()", {}, Pick::All, {"SetShutterButton"}, {}},
        {"cameraPowerZoomPosition(int)", {42}, Pick::Group, {"PowerZoomPosition"}, {"42"}},
        {"cameraPowerZoomTele()", {}, Pick::Group, {"PowerZoomDirection"}, {}},
        {"cameraPowerZoomWide()", {}, Pick::Group, {"PowerZoomDirection"}, {}},
        {"cameraPowerZoomStop()", {}, Pick::Group, {"PowerZoomStop"}, {}},
        {"cameraLiveviewFocusNear2()", {}, Pick::Group, {"LiveviewFocus"}, {}},
        {"cameraLiveviewFocusFar3()", {}, Pick::All, {"LiveviewFocus"}, {}},
        {"cameraLiveviewPosition(int,int)", {120, 340}, Pick::Group, {"LiveviewPosition"}, {"120", "340"}},
        {"cameraEnableLiveview(bool)", {true}, Pick::Group, {"EnableLiveview"}, {}},
        {"cameraEnableLiveviewZoom(bool)", {false}, Pick::Group, {"EnableLiveviewZoom"}, {}},
        {"cameraEnableLiveviewDOF(bool)", {true}, Pick::Group, {"EnableLiveviewDOF"}, {}},
        {"cameraEnableVideo(bool)", {true}, Pick::Group, {"EnableVideo"}, {}},
        {"cameraSetLiveviewFPS(int)", {12}, Pick::Group, {"LiveviewFPS"}, {"\"CameraLiveviewFPS\":12"}},
        {"cameraSetLiveviewVideoFPS(int)",
         {25},
         Pick::Group,
         {"LiveviewFPS"},
         {"\"CameraLiveviewVideoFPS\":25"}},
        {"cameraImportPhotos()", {}, Pick::Group, {"ImportPhotos"}, {}},
        {"cameraImportPhotos()", {}, Pick::None, {}, {}},
        {"cameraImportPhotosAll()", {}, Pick::None, {"ImportPhotos"}, {}},
        {"cameraEngageTrigger()", {}, Pick::Group, {"EngageTrigger"}, {}},
        {"cameraReleaseTrigger()", {}, Pick::None, {"ReleaseTrigger"}, {}},
        {"cameraCancelTrigger()", {}, Pick::None, {"CancelTrigger"}, {}},
        {"cameraEngageLatch()", {}, Pick::Group, {"EngageLatch"}, {}},
    });
}

} // namespace qm::test

namespace qm::test {

// A single camera's request goes to the camera thread of the node that holds the camera, and names
// that camera by its key.
TEST_F(CameraRequestsTest, ASingleCamerasRequestReachesTheCameraThreadOfItsNodeNamingTheCamera) {
    // Checking the mode as well as the key rules out a request that names the camera but is
    // addressed to a group or to every camera.
    const std::vector<std::string> single = {"\"CameraSelection\":\"Single\"",
                                             "\"CameraKey\":\"Nikon|D7000|00123400\""};
    // check() looks for these fields in every request of a case, so both requests of
    // cameraPressShutterButton() have to name the camera, not just the first.
    std::vector<RequestCase> cases = {
        {"cameraConnect()", {}, Pick::Single, {"Connect"}, single},
        {"cameraDisconnect()", {}, Pick::Single, {"Disconnect"}, single},
        {"cameraShoot()", {}, Pick::Single, {"Shoot"}, single},
        {"cameraAutofocus()", {}, Pick::Single, {"Autofocus"}, single},
        {"cameraIdentify()", {}, Pick::Single, {"Identify"}, single},
        {"cameraPressShutterButton()", {}, Pick::Single, {"SetShutterButton", "SetShutterButton"}, single},
        {"cameraSetShutterButtonFull()", {}, Pick::Single, {"SetShutterButton"}, single},
        {"cameraSetShutterButtonOff()", {}, Pick::Single, {"SetShutterButton"}, single},
        {"cameraPowerZoomPosition(int)", {7}, Pick::Single, {"PowerZoomPosition"}, single},
        {"cameraPowerZoomStop()", {}, Pick::Single, {"PowerZoomStop"}, single},
        {"cameraLiveviewFocusNear1()", {}, Pick::Single, {"LiveviewFocus"}, single},
        {"cameraLiveviewPosition(int,int)", {3, 4}, Pick::Single, {"LiveviewPosition"}, single},
        {"cameraEnableLiveview(bool)", {true}, Pick::Single, {"EnableLiveview"}, single},
        {"cameraEnableVideo(bool)", {false}, Pick::Single, {"EnableVideo"}, single},
        {"cameraSetLiveviewFPS(int)", {10}, Pick::Single, {"LiveviewFPS"}, single},
        {"cameraImportPhotos()", {}, Pick::Single, {"ImportPhotos"}, single},
        {"cameraEngageTrigger()", {}, Pick::Single, {"EngageTrigger"}, single},
        {"cameraEngageLatch()", {}, Pick::Single, {"EngageLatch"}, single},
    };
    for (const char* name : PropertyNames) {
        // A fresh copy for each property; adding to the shared list would make later cases demand
        // the names of all earlier properties too.
        std::vector<std::string> fields = single;
        fields.push_back(std::string("\"") + name + "\"");
        cases.push_back({std::string("cameraSet") + name + "(QString)",
                         {QString("5")},
                         Pick::Single,
                         {"SetProperty"},
                         fields});
        cases.push_back(
            {std::string("cameraIncr") + name + "()", {}, Pick::Single, {"IncrementProperty"}, fields});
        // Only the property and the camera are checked here. The step of -1 that sets a decrement
        // apart is covered by the group cases of the property test above.
        cases.push_back(
            {std::string("cameraDecr") + name + "()", {}, Pick::Single, {"IncrementProperty"}, fields});
    }
    check(cases);
}

TEST_F(CameraRequestsTest, ASingleCameraOfAnotherNodeSendsNothingToThisNodesCameraThread) {
    // The third camera now belongs to a network node that is not connected.
    ASSERT_TRUE(writer().execute("INSERT INTO nodes (id, address, is_network) VALUES (203, '10.9.9.3', 1);"
                                 "UPDATE cameras SET node_id = 203 WHERE id = " +
                                 std::to_string(m_cameras[2].value) + ";"));
    // Created after the row has moved to node 203, so the selection and the commands work with the
    // new owner.
    Actions actions;
    actions.selectCamera(m_cameras[2]);
    // One slot each for shooting, connecting and stepping a property, so the routing is tried for
    // three different requests.
    for (const char* slot : {"cameraShoot()", "cameraConnect()", "cameraIncrISO()"}) {
        SCOPED_TRACE(slot);
        // The invocation itself must succeed; otherwise an empty list of requests would prove
        // nothing about where the request was routed.
        ASSERT_TRUE(invoke(actions, own_index(actions, slot)));
        EXPECT_THAT(sent(), IsEmpty());
    }
    // Its neighbour on this node is still reached.
    actions.selectCamera(m_cameras[1]);
    // Uses the same commands object as the silent calls above, which shows that the silence came
    // from the camera's node and not from a recorder or camera thread that had stopped working.
    actions.cameraShoot();
    const std::vector<RequestRecorder::Request> requests = sent();
    // An assertion, because requests[0] below must exist.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_THAT(requests[0].json, HasSubstr("\"CameraKey\":\"Nikon|D7000|00123401\""));
}

} // namespace qm::test

namespace qm::test {

// Each frame rate command sets its own rate and leaves the other as the camera has it.
TEST_F(CommandsTest, AFrameRateCommandLeavesTheOtherRateAlone) {
    Actions actions;
    actions.selectCamera(m_cameras[0]);
    actions.cameraSetLiveviewFPS(15);
    actions.cameraSetLiveviewVideoFPS(30);
    // Read once after both calls, so the list holds the two requests in call order: the live view
    // rate first, the video rate second.
    const std::vector<RequestRecorder::Request> requests = sent();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_THAT(requests[0].json, HasSubstr("\"CameraLiveviewFPS\":15"));
    // The other rate has to be missing from the JSON altogether. Sending it with a default such as
    // 0 would fail here, since the field name alone is searched for.
    EXPECT_THAT(requests[0].json, Not(HasSubstr("CameraLiveviewVideoFPS")));
    EXPECT_THAT(requests[1].json, HasSubstr("\"CameraLiveviewVideoFPS\":30"));
    EXPECT_THAT(requests[1].json, Not(HasSubstr("\"CameraLiveviewFPS\"")));
}

} // namespace qm::test
