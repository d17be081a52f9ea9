// The device's tasks against the test camera: the capture family with its refusals, the drive-mode
// override around captures, reshoot targets, the drivers' finishing notifications, the immediate
// controls and the trigger-latch hand-over. Captures go through the generic driver; the slots the
// generic driver leaves empty are filled by a small test driver that records its calls.

#include "device_fixture.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/array.h"
#include "qm/core/thread.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpobject.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// The tests recognise operations in the test camera's transaction log by these raw codes, so a
// code changed here changes what count(), firstCall() and driveWrites() find.
constexpr u16 OP_InitiateCapture = 0x100E;
constexpr u16 OP_SetDevicePropValue = 0x1016;
constexpr u16 OP_FormatStore = 0x100F;
constexpr u16 PROP_StillCaptureMode = 0x5013;
constexpr u16 DRIVE_Single = 1;
constexpr u16 DRIVE_ContinuousHigh = 2;
constexpr u32 UPDATE_CaptureEnded = 0x400;

// Fills the slots the generic driver leaves empty; every call is recorded as "<slot> <arguments>",
// and every hook answers `answer`.
struct TestDriver {
    // The hook lambdas in install() capture nothing, so the record and the answer have to be
    // static. A device that gets this driver writes into the same list, and a test that counts
    // calls must clear it first or compare with an earlier count.
    static inline std::vector<std::string> calls;
    // Answers false to simulate a camera that refuses. A test that sets it to false puts it back
    // to true, because the value stays for later hook calls in the same test.
    static inline bool answer = true;

    static void reset() {
        calls.clear();
        answer = true;
    }
    // The call is stored before the answer is given, so a refused call still counts. That is how
    // the tests tell "the hook ran and failed" from "the hook was never reached".
    static bool record(std::string call) {
        calls.push_back(std::move(call));
        return answer;
    }
    // Compares the whole text including the arguments: after "enable_video 1" and "enable_video
    // 0", asking for "enable_video 1" gives 1, not 2.
    static size_t count(const std::string& call) {
        size_t n = 0;
        for (const std::string& c : calls) {
            n += c == call ? 1 : 0;
        }
        return n;
    }
    // The capture slot is left as the generic driver filled it, so captures still reach the test
    // camera as InitiateCapture and are counted there, not in `calls`. The arguments are turned
    // into text with std::to_string, which promotes bool and u8 to int: true is recorded as "1"
    // and a direction of 2 as "2".
    static void install(mtpdevice_t& device) {
        mtpdevicehooks_t& h = device.hooks;
        h.start_bulb = [](mtpdevice_t&) { return record("start_bulb"); };
        h.end_bulb = [](mtpdevice_t&) { return record("end_bulb"); };
        h.autofocus = [](mtpdevice_t&) { return record("autofocus"); };
        h.enable_video = [](mtpdevice_t&, bool on) { return record("enable_video " + std::to_string(on)); };
        h.powerzoom_to = [](mtpdevice_t&, s32 position) {
            return record("powerzoom_to " + std::to_string(position));
        };
        h.powerzoom_move = [](mtpdevice_t&, u8 direction) {
            return record("powerzoom_move " + std::to_string(direction));
        };
        h.powerzoom_stop = [](mtpdevice_t&) { return record("powerzoom_stop"); };
        h.enable_liveview = [](mtpdevice_t&, bool on) {
            return record("enable_liveview " + std::to_string(on));
        };
        h.enable_liveview_zoom = [](mtpdevice_t&, bool on) {
            return record("enable_liveview_zoom " + std::to_string(on));
        };
        h.set_liveview_position = [](mtpdevice_t&, s32 x, s32 y) {
            return record("set_liveview_position " + std::to_string(x) + "," + std::to_string(y));
        };
        h.move_liveview_focus = [](mtpdevice_t&, u8 step) {
            return record("move_liveview_focus " + std::to_string(step));
        };
        h.enable_liveview_dof = [](mtpdevice_t&, bool on) {
            return record("enable_liveview_dof " + std::to_string(on));
        };
        h.set_shutter_button = [](mtpdevice_t&, u8 state) {
            return record("set_shutter_button " + std::to_string(state));
        };
        h.read_clock = [](mtpdevice_t&) { return record("read_clock"); };
        h.write_clock = [](mtpdevice_t&, s64 offset, TimeUnit unit) {
            return record("write_clock " + std::to_string(offset) + " " + std::to_string(int(unit)));
        };
        h.format_cards = [](mtpdevice_t&) { return record("format_cards"); };
        // Comes after the last assignment, since whatever is derived from the hooks has to see the
        // filled slots. A hook added to this driver belongs above this call.
        mtp_device_derive_capabilities(device);
    }
};

// The using-declarations make camera and device public. The Member lambdas and the state tables
// are not members of the fixture, yet they reach both through a CaptureTest reference.
class CaptureTest : public DeviceTest {
public:
    using DeviceTest::camera;
    using DeviceTest::device;

protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The camera starts in a continuous mode so that an ordinary capture has something to
        // override. With Single as the start value, the drive-mode checks of the refusal test
        // would see no writes.
        camera.addProperty(test_prop_enum(PROP_StillCaptureMode, MTPDATATYPE_UINT16, DRIVE_ContinuousHigh,
                                          {DRIVE_Single, DRIVE_ContinuousHigh, 0x8010}));
        TestDriver::reset();
    }
    // Opens and connects, installs the test driver and reads the settings.
    void start() {
        // Opening, connecting and the first update all talk to the camera, so the counters and the
        // transaction log are cleared last. After start() a test sees just its own traffic and an
        // empty list of finished tasks.
        ASSERT_TRUE(open());
        ASSERT_TRUE(mtp_device_connect(device));
        TestDriver::install(device);
        mtp_device_update(device);
        // The photos of these captures stay on the card: no download makes the camera Busy.
        device.storage_mode = STORAGEMODE_Card;
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    // The text in the device's own copy of the setting. It can lag behind cameraDriveMode(), which
    // asks the test camera directly, until an update reads the property back.
    std::string driveMode() const {
        return device.camera.properties[CAMERAPROPERTYTYPE_DriveMode].value.cstr;
    }
    // The drive mode the camera itself holds now.
    s64 cameraDriveMode() const { return test_value_int(camera.property(PROP_StillCaptureMode)->current); }
    // The StillCaptureMode values written to the camera since the last clearTransactions.
    std::vector<s64> driveWrites() const {
        std::vector<s64> out;
        for (const TestTransaction& t : camera.transactions()) {
            // The first parameter of SetDevicePropValue is the property code, while the new value
            // travels in the data phase. The emptiness check has to come before params[0] is read.
            if (t.code == OP_SetDevicePropValue && !t.params.empty() &&
                t.params[0] == PROP_StillCaptureMode) {
                TestValue value;
                u64 offset = 0;
                // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function
                // that returns a value. A value that fails to decode is reported and still
                // appended, so the number of writes stays right.
                EXPECT_TRUE(
                    take_value(t.data_out.data(), t.data_out.size(), offset, MTPDATATYPE_UINT16, value));
                out.push_back(test_value_int(value));
            }
        }
        return out;
    }
    // Position of the first recorded call of the operation, -1 when none.
    int firstCall(u16 code) const {
        // The index counts transactions of every operation, so the results for two different codes
        // can be compared to see which was sent first.
        const std::vector<TestTransaction> all = camera.transactions();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].code == code) return int(i);
        }
        return -1;
    }
    // Runs cycles (polling at once) until the camera's CaptureComplete ended the pending capture.
    void deliverCapture() {
        // The limit of four cycles keeps a capture that never completes from hanging the test; the
        // check after the loop then reports it. Stopping the poll timer lets the update poll
        // without moving the test clock, so other timers do not run out on the way.
        for (int i = 0; i < 4 && device.camera.capture.is_pending; ++i) {
            timer_stop(device.poll_timer);
            mtp_device_update(device);
        }
        EXPECT_FALSE(device.camera.capture.is_pending) << "CaptureComplete never ended the capture";
    }
    // The only finished task.
    void expectTask(s32 id, s32 result) {
        // Fatal on purpose: with an empty list the element reads below would be out of range. The
        // helper does not empty the list, so a test calls mtp_device_reset_counters before the
        // next task, or the size would be 2.
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, id);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, result);
        EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Tasks);
    }
    // An object of this camera filed at the end of the object list.
    mtpobject_t* addObject(u64 capture_index) {
        mtpobject_t* object = mtpobject_new();
        string_copy(mtpobject_photo(*object).owner, device.camera.key);
        // Taken before the append, so it equals the position the object is about to get: 0 for the
        // first object, 1 for the second. Reshoot checks that the object really sits at this
        // index.
        object->owner_index = array_size(device.objects_list);
        object->capture_index = capture_index;
        // The list holds this very pointer, not a copy, so a test can change the returned object's
        // indexes and the device sees the change.
        array_append(device.objects_list, object);
        return object;
    }
};

// ---- the capture family ----

// One member of the capture family as the tests drive it.
struct Member {
    // More than a label: the tests compare it to decide whether a member takes a task name, counts
    // photos or overrides the drive mode, and the refusal table looks members up by it. A renamed
    // member needs those places changed too.
    const char* name;
    std::function<bool(mtpdevice_t&, s32)> start;
    std::function<bool(mtpdevice_t&)> pending;      // its pending flags, all set
    std::function<size_t(CaptureTest&)> reached;    // calls of its hook so far
    std::function<void(mtpdevice_t&, bool)> finish; // the driver's notification
};

// Capture, identify and reshoot share the generic capture hook, so their `reached` counts
// InitiateCapture at the camera; the other four count records of the test driver. Reshoot takes
// the object at index 0 of the object list, so a test must call addObject before it runs the whole
// set.
std::vector<Member> members() {
    auto initiated = [](CaptureTest& t) { return t.camera.count(OP_InitiateCapture); };
    // The inner lambda keeps just the pointer, which is fine for the string literals passed here
    // because they live as long as the program. Text built at run time would not outlive the call.
    auto recorded = [](const char* call) { return [call](CaptureTest&) { return TestDriver::count(call); }; };
    auto capture_finished = [](mtpdevice_t& d, bool ok) { mtp_device_capture_finished(d, ok); };
    return {
        {"capture", [](mtpdevice_t& d, s32 id) { return mtp_device_capture(d, String("shoot"), id); },
         [](mtpdevice_t& d) { return d.camera.capture.is_pending; }, initiated, capture_finished},
        {"identify", [](mtpdevice_t& d, s32 id) { return mtp_device_identify(d, id); },
         [](mtpdevice_t& d) { return d.camera.capture.is_pending && d.identify_pending; }, initiated,
         capture_finished},
        {"reshoot",
         [](mtpdevice_t& d, s32 id) { return mtp_device_reshoot(d, array_get(d.objects_list, 0), id); },
         [](mtpdevice_t& d) {
             // Object 0 is added with capture index 0, so it is the first photo of its capture and
             // therefore its own reshoot target.
             return d.camera.capture.is_pending && d.reshoot_object == array_get(d.objects_list, 0);
         },
         initiated, capture_finished},
        {"bulb",
         [](mtpdevice_t& d, s32 id) { return mtp_device_bulb(d, String("long"), 30, TimeUnit::Seconds, id); },
         [](mtpdevice_t& d) { return d.camera.bulb.is_pending && timer_is_running(d.bulb_timer); },
         recorded("start_bulb"),
         [](mtpdevice_t& d, bool ok) {
             // The exposure's time is up: the camera accepts or refuses its end, which then ends as
             // a capture.
             TestDriver::answer = ok;
             // A bulb exposure that is pending with its timer stopped counts as over, so the next
             // update calls end_bulb. This saves advancing the clock by the 30 seconds the
             // exposure was started with.
             timer_stop(d.bulb_timer);
             mtp_device_update(d);
             TestDriver::answer = true;
             EXPECT_EQ(TestDriver::count("end_bulb"), 1u);
             // The check above expects exactly one end_bulb, so the record must be empty again
             // before the second round. Clearing is harmless to `reached`, since the tests read a
             // fresh base count before each start.
             TestDriver::calls.clear();
             // True when the camera accepted end_bulb: the exposure goes on as a capture that
             // still needs its own notification. After a refusal the update has already ended the
             // task, and a second notification would have nothing to finish.
             if (d.camera.capture.is_pending) {
                 mtp_device_capture_finished(d, true);
             }
         }},
        {"autofocus", [](mtpdevice_t& d, s32 id) { return mtp_device_autofocus(d, id); },
         [](mtpdevice_t& d) { return d.camera.autofocus.is_pending; }, recorded("autofocus"),
         [](mtpdevice_t& d, bool ok) { mtp_device_autofocus_finished(d, ok); }},
        {"video", [](mtpdevice_t& d, s32 id) { return mtp_device_enable_video(d, true, id); },
         [](mtpdevice_t& d) { return d.camera.video.is_pending; }, recorded("enable_video 1"),
         [](mtpdevice_t& d, bool ok) { mtp_device_video_finished(d, ok, ok); }},
        {"powerzoom", [](mtpdevice_t& d, s32 id) { return mtp_device_powerzoom_to(d, 40, id); },
         [](mtpdevice_t& d) { return d.camera.powerzoom.is_pending; }, recorded("powerzoom_to 40"),
         [](mtpdevice_t& d, bool ok) { mtp_device_powerzoom_finished(d, ok); }},
    };
}

// Covers the flags of the seven members, the shared task flag and the bulb timer. A new member's
// flag has to be added here, or a flag left set after its task would go unnoticed.
bool none_pending(mtpdevice_t& d) {
    const camera_t& c = d.camera;
    return !c.capture.is_pending && !d.identify_pending && d.reshoot_object == nullptr &&
           !c.bulb.is_pending && !c.autofocus.is_pending && !c.video.is_pending && !c.powerzoom.is_pending &&
           !d.task_pending && !timer_is_running(d.bulb_timer);
}

// One device runs all members in turn, first with a successful and then with a failed ending.
// State left behind by one round would therefore disturb the next one as well.
TEST_F(CaptureTest, EachMemberRunsItsTaskUntilItsNotification) {
    start();
    addObject(0);
    device.camera.bulb.is_enabled = true; // only the bulb member needs it; the others are tried without
    for (const Member& m : members()) {
        SCOPED_TRACE(m.name);
        const bool bulb = std::string(m.name) == "bulb";
        // The switch has to match the member exactly: a bulb exposure is refused while it is off,
        // and the other capture kinds are refused while it is on.
        device.camera.bulb.is_enabled = bulb;
        for (const bool ok : {true, false}) {
            mtp_device_reset_counters(device);
            // These totals run on over the rounds, so the checks below compare with the values
            // from just before the start.
            const size_t before = m.reached(*this);
            const u32 taken = device.camera.num_photos_taken;
            const u32 failed = device.camera.num_photos_failed;
            ASSERT_TRUE(m.start(device, 7));
            EXPECT_TRUE(m.pending(device));
            EXPECT_EQ(m.reached(*this), before + 1);
            EXPECT_TRUE(device.task_pending);
            EXPECT_EQ(device.task_id, 7);
            EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
            // Capture and bulb are started with a name of their own, "shoot" and "long". The
            // remaining members pass none, and the running task must then show an empty name, not
            // the one of an earlier task.
            const bool named = std::string(m.name) == "capture" || bulb;
            EXPECT_STREQ(device.task_name.cstr, named ? (bulb ? "long" : "shoot") : "");
            EXPECT_TRUE(array_is_empty(device.completed_tasks))
                << "nothing is answered before the notification";

            m.finish(device, ok);
            expectTask(7, ok ? 1 : 0);
            EXPECT_TRUE(none_pending(device));
            EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
            // Capture, identify and reshoot count a photo as taken or failed, whichever way they
            // end. Bulb counts one when its end is accepted, because it then finishes as a
            // capture; a refused end adds to neither total. Autofocus, video and powerzoom never
            // count.
            const bool counts = std::string(m.name) == "capture" || std::string(m.name) == "identify" ||
                                std::string(m.name) == "reshoot" || (bulb && ok);
            EXPECT_EQ(device.camera.num_photos_taken, taken + (counts && ok ? 1 : 0));
            EXPECT_EQ(device.camera.num_photos_failed, failed + (counts && !ok ? 1 : 0));
        }
    }
}

// A start that is refused must leave the device as if it had never been asked, apart from one
// finished task with result 0. The reason for the refusal decides just whether the hook is
// reached.
TEST_F(CaptureTest, RefusedMemberUndoesItsFlagsAndDriveModeAndCountsNothing) {
    start();
    addObject(0);
    // Condition is the member's own requirement: bulb switched the wrong way, or autofocus or
    // video not supported. EmptySlot means the driver offers no such hook, and HookFails means the
    // hook runs and the camera says no.
    enum class Refusal { Condition, MirrorLockup, EmptySlot, HookFails };
    struct Case {
        const char* member;
        Refusal refusal;
        bool hook_called;
    };
    const Case cases[] = {
        {"capture", Refusal::Condition, false},   {"capture", Refusal::MirrorLockup, false},
        {"capture", Refusal::EmptySlot, false},   {"capture", Refusal::HookFails, true},
        {"identify", Refusal::Condition, false},  {"identify", Refusal::HookFails, true},
        {"reshoot", Refusal::Condition, false},   {"reshoot", Refusal::MirrorLockup, false},
        {"reshoot", Refusal::HookFails, true},    {"bulb", Refusal::Condition, false},
        {"bulb", Refusal::MirrorLockup, false},   {"bulb", Refusal::EmptySlot, false},
        {"bulb", Refusal::HookFails, true},       {"autofocus", Refusal::Condition, false},
        {"autofocus", Refusal::EmptySlot, false}, {"autofocus", Refusal::HookFails, true},
        {"video", Refusal::Condition, false},     {"video", Refusal::EmptySlot, false},
        {"video", Refusal::HookFails, true},      {"powerzoom", Refusal::EmptySlot, false},
        {"powerzoom", Refusal::HookFails, true},
    };
    const std::vector<Member> all = members();
    // Copied once while complete, because the EmptySlot rows set slots to null. It is put back at
    // the top of each round and after the loop.
    const mtpdevicehooks_t hooks = device.hooks;
    for (const Case& c : cases) {
        // The result is dereferenced directly, so a name in the table must be spelled as in
        // members(). Converting one side to std::string makes the comparison one of text and not
        // of pointers.
        const Member& m = *std::find_if(all.begin(), all.end(),
                                        [&](const Member& x) { return x.name == std::string(c.member); });
        SCOPED_TRACE(std::string(c.member) + " refusal " + std::to_string(int(c.refusal)));
        const bool is_bulb = std::string(c.member) == "bulb";
        device.hooks = hooks;
        // From here to the switch the device is brought into a state where the member would start.
        // The switch then breaks one thing, so the refusal can be blamed on that alone.
        device.camera.bulb.is_enabled = is_bulb;
        device.camera.mirror_lockup.is_enabled = false;
        device.camera.autofocus.is_supported = true;
        device.camera.video.is_supported = true;
        TestDriver::answer = true;
        switch (c.refusal) {
        case Refusal::Condition:
            // The opposite of what the member needs: false for bulb, true for the others. The two
            // support flags are cleared along with it, since a round starts a single member and
            // the flags it does not look at make no difference.
            device.camera.bulb.is_enabled = !is_bulb;
            device.camera.autofocus.is_supported = false;
            device.camera.video.is_supported = false;
            break;
        case Refusal::MirrorLockup:
            device.camera.mirror_lockup.is_enabled = true;
            break;
        case Refusal::EmptySlot:
            device.hooks.capture = nullptr;
            device.hooks.start_bulb = nullptr;
            device.hooks.autofocus = nullptr;
            device.hooks.enable_video = nullptr;
            device.hooks.powerzoom_to = nullptr;
            break;
        case Refusal::HookFails:
            // Two ways to fail, because the members end in two places. The recorded hooks return
            // this answer, while capture, identify and reshoot go to the test camera, where the
            // fault refuses InitiateCapture.
            TestDriver::answer = false;
            camera.addFault(TestFault{.operation = OP_InitiateCapture, .response = 0x2019});
            break;
        }
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        const size_t before = m.reached(*this);
        const u32 taken = device.camera.num_photos_taken;
        const u32 failed = device.camera.num_photos_failed;

        EXPECT_FALSE(m.start(device, 12));
        // A refused InitiateCapture is still logged by the camera, so for HookFails the count goes
        // up by one even though no photo is taken.
        EXPECT_EQ(m.reached(*this), before + (c.hook_called ? 1 : 0));
        expectTask(12, 0);
        EXPECT_TRUE(none_pending(device));
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
        EXPECT_EQ(device.camera.num_photos_taken, taken);
        // A capture that never started is not a failed photo. This differs from a failure
        // notification for a running capture, which raises this total by one.
        EXPECT_EQ(device.camera.num_photos_failed, failed);
        EXPECT_FALSE(device.update_flags & UPDATE_CaptureEnded);
        EXPECT_TRUE(string_is_empty(device.saved_drive_mode));
        EXPECT_EQ(cameraDriveMode(), DRIVE_ContinuousHigh) << "the drive mode is back";
        // Capture and identify switch to Single before the refusal is known, even when the hook is
        // never reached. So every refusal of theirs shows two writes, 1 and then back to 2, while
        // the other members write nothing.
        const bool overrides = std::string(c.member) == "capture" || std::string(c.member) == "identify";
        EXPECT_EQ(driveWrites(),
                  overrides ? std::vector<s64>({DRIVE_Single, DRIVE_ContinuousHigh}) : std::vector<s64>{});
        // The fault must be gone before the next round, or a later row could be refused for the
        // wrong reason.
        camera.clearFaults();
        mtp_device_update(device); // the camera's own drive-mode change is read back
    }
    device.hooks = hooks;
}

TEST_F(CaptureTest, UnusableDeviceFailsTheTaskAndSendsNothing) {
    start();
    addObject(0);
    // Off for the whole test: the first state below starts a real capture, which would be refused
    // while bulb is on.
    device.camera.bulb.is_enabled = false;
    for (const Member& m : members()) {
        SCOPED_TRACE(m.name);
        // Each state comes with the step that ends it, so that one device can serve every pairing
        // of member and state.
        struct Unusable {
            const char* why;
            std::function<void(CaptureTest&)> make;
            std::function<void(CaptureTest&)> undo;
        };
        const Unusable states[] = {
            {"a capture is pending",
             [](CaptureTest& t) { ASSERT_TRUE(mtp_device_capture(t.device, String("first"), 1)); },
             [](CaptureTest& t) { mtp_device_capture_finished(t.device, true); }},
            {"communication issues", [](CaptureTest& t) { t.device.has_communication_issues = true; },
             [](CaptureTest& t) { t.device.has_communication_issues = false; }},
            {"in error", [](CaptureTest& t) { camera_set_error(t.device, true); },
             [](CaptureTest& t) { camera_set_error(t.device, false); }},
        };
        for (const Unusable& u : states) {
            SCOPED_TRACE(u.why);
            u.make(*this);
            mtp_device_reset_counters(device);
            // Cleared after the state is made, not before: starting the first capture itself
            // writes the drive mode and sends the shutter command, which would look like traffic
            // of the refused member.
            camera.clearTransactions();
            TestDriver::calls.clear();
            // True in the first state and false in the other two, so one check covers both
            // demands: a running capture survives the refusal, and no capture appears where there
            // was none.
            const bool had_capture = device.camera.capture.is_pending;
            EXPECT_FALSE(m.start(device, 33));
            expectTask(33, 0);
            EXPECT_TRUE(camera.transactions().empty()) << "the camera was sent something";
            // The streamed text is evaluated just when the check fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(TestDriver::calls.empty()) << TestDriver::calls.front();
            EXPECT_EQ(device.camera.capture.is_pending, had_capture) << "the running capture is untouched";
            // Ending the first capture adds a finished task with id 1 after the check above. The
            // reset in the next round, or the one after the loops, drops it.
            u.undo(*this);
        }
    }
    mtp_device_reset_counters(device);
}

// ---- drive mode ----

TEST_F(CaptureTest, ContinuousDriveModeIsSingleFrameForTheShotAndRestoredAfter) {
    // The four ways a shot can end after the drive mode was overridden. The saved mode must be
    // forgotten in all of them; it is written back in all but Lost, where there is no camera left
    // to write to.
    enum class End { Finishes, FailsToStart, Closed, Lost };
    struct Case {
        const char* member;
        End end;
    };
    const Case cases[] = {
        {"capture", End::Finishes}, {"identify", End::Finishes}, {"capture", End::FailsToStart},
        {"capture", End::Closed},   {"capture", End::Lost},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " end " + std::to_string(int(c.end)));
        // Reached in the first round and again after a round that closed the device. The camera is
        // set to continuous before start(), because connecting and updating take the setting from
        // it.
        if (!device.is_open) {
            camera.setPropertyValue(PROP_StillCaptureMode,
                                    test_int(MTPDATATYPE_UINT16, DRIVE_ContinuousHigh));
            start();
        }
        // Guards the test's own premise: if the device held a single-frame mode here, nothing
        // would be overridden and the checks below would fail for a misleading reason.
        ASSERT_EQ(driveMode(), "Continuous High Speed");
        if (c.end == End::FailsToStart) {
            // The camera receives the shutter command and refuses it, so the order of the
            // drive-mode write and the shutter command can be checked in this case too.
            camera.addFault(TestFault{.operation = OP_InitiateCapture, .response = 0x2019});
        }
        LogCapture log(LOGCATEGORY_Camera);
        const bool started = std::string(c.member) == "identify" ? mtp_device_identify(device, 5)
                                                                 : mtp_device_capture(device, String("a"), 5);
        EXPECT_EQ(started, c.end != End::FailsToStart);
        EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] drive mode overridden for capture: Single Frame"))
            << log.text();
        const int set = firstCall(OP_SetDevicePropValue);
        const int shot = firstCall(OP_InitiateCapture);
        ASSERT_GE(set, 0);
        ASSERT_GE(shot, 0);
        EXPECT_LT(set, shot) << "the drive mode is single before the shutter command";
        // A failed start has already restored the mode by the time it returns, so the state during
        // the shot can be seen only when the capture is running.
        if (started) {
            EXPECT_EQ(cameraDriveMode(), DRIVE_Single) << "single while the capture is pending";
            EXPECT_EQ(device.saved_drive_mode.cstr, std::string("Continuous High Speed"));
        }
        switch (c.end) {
        case End::Finishes:
            deliverCapture();
            break;
        case End::FailsToStart:
            break;
        case End::Closed:
            // Closing with a capture pending still writes the old mode back and answers the task
            // with 0, since the shot was never confirmed.
            mtp_device_close(device);
            break;
        case End::Lost:
            mtp_device_lost(device);
            break;
        }
        EXPECT_TRUE(string_is_empty(device.saved_drive_mode)) << "nothing is left to restore";
        // After a loss the write log stops at {1}, whereas the other endings give {1, 2}. The
        // camera keeps the single mode, so its current value is not compared here.
        if (c.end == End::Lost) {
            EXPECT_EQ(driveWrites(), std::vector<s64>{DRIVE_Single}) << "a lost camera is sent nothing";
            EXPECT_EQ(log.count(LOGLEVEL_Info, "1] drive mode restored to: Continuous High Speed"), 0u);
        } else {
            EXPECT_EQ(driveWrites(), (std::vector<s64>{DRIVE_Single, DRIVE_ContinuousHigh}));
            EXPECT_EQ(cameraDriveMode(), DRIVE_ContinuousHigh);
            EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] drive mode restored to: Continuous High Speed"))
                << log.text();
        }
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, c.end == End::Finishes ? 1 : 0);
        camera.clearFaults();
        mtp_device_reset_counters(device);
        if (device.is_open) {
            // Reads the restored mode back into the device's copy, which the next round checks
            // before it starts. The second reset and the cleared log hide this update from that
            // round.
            mtp_device_update(device);
            mtp_device_reset_counters(device);
            camera.clearTransactions();
        }
    }
}

// Drive-mode texts of a camera whose names differ from the standard ones.
void drive_texts(mtpdevice_t&, string_t& text, const MtpValue& value, u16) {
    // The texts probe how a continuous mode is recognised. Value 2 contains "Single" without being
    // "Single Frame" and must count as single; value 3 has just the lower-case word and must count
    // as continuous.
    switch (mtpvalue_get_int(value)) {
    case 1:
        string_copy_cstr(text, "Single Frame");
        break;
    case 2:
        string_copy_cstr(text, "Silent Single Shot");
        break;
    case 3:
        string_copy_cstr(text, "burst (single axis)");
        break;
    default:
        string_format(text, "mode %d", mtpvalue_get_int(value));
        break;
    }
}

TEST_F(CaptureTest, DriveModeIsLeftAloneUnlessContinuousAndWriteable) {
    struct Case {
        const char* what;
        s64 current;
        // 1 makes the property writeable and 0 read-only. The value 3 appears with both, so the
        // row marked not writeable differs from the overridden one in this point alone.
        u8 getset;
        bool listed;
        bool overridden;
    };
    const Case cases[] = {
        {"single frame", 1, 1, true, false},
        {"a text with Single", 2, 1, true, false},
        {"lower-case single is continuous", 3, 1, true, true},
        {"not writeable", 3, 0, true, false},
        {"not listed", 3, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The changed property and device info have to be in place before the device is opened and
        // connected again, so a device still open from the last row is closed first.
        if (device.is_open) {
            mtp_device_close(device);
        }
        mtp_device_reset_counters(device);
        camera.addProperty(
            test_prop_enum(PROP_StillCaptureMode, MTPDATATYPE_UINT16, c.current, {1, 2, 3}, c.getset));
        TestDeviceInfo info = camera.deviceInfo();
        // Drops the list a former row may have set. Just the "not listed" row fills it, with four
        // codes that do not include 0x5013, so the camera has the property but does not announce
        // it.
        info.properties.reset();
        if (!c.listed) {
            info.properties = std::vector<u16>{0x5007, 0x500D, 0x5010, 0x5001};
        }
        camera.setDeviceInfo(info);
        ASSERT_TRUE(open());
        // Set before connecting and before the update, so that the drive mode's text comes from
        // drive_texts when the device first reads it.
        device.camera_properties[CAMERAPROPERTYTYPE_DriveMode].compute_str = drive_texts;
        ASSERT_TRUE(mtp_device_connect(device));
        TestDriver::install(device);
        mtp_device_update(device);
        mtp_device_reset_counters(device);
        camera.clearTransactions();

        LogCapture log(LOGCATEGORY_Camera);
        // Must succeed in every row: a continuous mode that cannot be changed does not stop the
        // shot, it is just left as it is.
        ASSERT_TRUE(mtp_device_capture(device, String("a"), 8));
        EXPECT_EQ(driveWrites().size(), c.overridden ? 1u : 0u);
        EXPECT_EQ(string_is_empty(device.saved_drive_mode), !c.overridden);
        deliverCapture();
        // For the overridden row the device first writes 1, the value whose text is "Single
        // Frame", and then 3, the value it had saved. The other rows must not write even a value
        // equal to the current one.
        EXPECT_EQ(driveWrites(), c.overridden ? (std::vector<s64>{1, 3}) : std::vector<s64>{});
        EXPECT_EQ(log.count(LOGLEVEL_Info, "1] drive mode restored to: burst (single axis)"),
                  c.overridden ? 1u : 0u)
            << log.text();
        EXPECT_EQ(cameraDriveMode(), c.current);
        mtp_device_reset_counters(device);
    }
}

TEST_F(CaptureTest, ReshootAndBulbKeepTheDriveMode) {
    start();
    addObject(0);
    device.camera.bulb.is_enabled = true;
    ASSERT_TRUE(mtp_device_bulb(device, String("b"), 1, TimeUnit::Seconds, 3));
    // Advances by exactly the exposure time given above, so the bulb timer runs out by itself and
    // the next update ends the exposure.
    clock.advance(1, TimeUnit::Seconds);
    mtp_device_update(device); // the exposure ends and continues as a capture
    ASSERT_TRUE(device.camera.capture.is_pending);
    mtp_device_capture_finished(device, true);
    // Reshoot is refused while bulb is on, so it has to be switched off between the two shots.
    device.camera.bulb.is_enabled = false;
    ASSERT_TRUE(mtp_device_reshoot(device, array_get(device.objects_list, 0), 4));
    deliverCapture();
    // The camera is in a continuous mode the whole time, so the empty list shows that neither kind
    // of shot asks for the override.
    EXPECT_TRUE(driveWrites().empty());
    EXPECT_EQ(cameraDriveMode(), DRIVE_ContinuousHigh);
    mtp_device_reset_counters(device);
}

// ---- reshoot ----

TEST_F(CaptureTest, ReshootTargetsTheFirstPhotoOfItsCapture) {
    start();
    // The second half of the test trips the driver's assertions on purpose.
    expectAssertions();
    // Two captures of two photos each: objects 0, 1 and 2, 3.
    mtpobject_t* objects[] = {addObject(0), addObject(1), addObject(0), addObject(1)};
    struct Case {
        u32 photos_per_capture;
        int object;
        int target; // -1: the task fails
    };
    // With two photos per capture the target lies capture index places before the object: object 3
    // has index 1, so 3 - 1 gives 2, and object 2 has index 0 and is its own target. With one
    // photo per capture, object 3 is its own target although its capture index is 1.
    const Case cases[] = {
        {2, 1, 0},
        {2, 3, 2},
        {2, 2, 2},
        {1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("photos per capture " + std::to_string(c.photos_per_capture) + ", object " +
                     std::to_string(c.object));
        device.camera.photos_per_capture = c.photos_per_capture;
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        AssertCapture asserts;
        // The camera takes as many files as the capture has photos.
        TestCapture shot;
        for (u32 i = 0; i < c.photos_per_capture; ++i) {
            shot.objects.push_back(test_object_file(test_camera_data("capture.jpg")));
            shot.objects.back().info.filename.clear();
        }
        camera.queueCapture(shot);
        ASSERT_TRUE(mtp_device_reshoot(device, objects[c.object], 6));
        EXPECT_EQ(device.reshoot_object, objects[c.target]);
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        EXPECT_EQ(camera.count(OP_InitiateCapture), 1u);
        deliverCapture();
        // The target is held only while the capture is pending; left set, it would tie the next
        // capture to an old photo.
        EXPECT_EQ(device.reshoot_object, nullptr);
    }

    // Objects that are not this device's or whose indexes do not fit never reach the camera.
    mtpobject_t stranger_storage{};
    struct Bad {
        const char* what;
        std::function<mtpobject_t*()> make;
        std::function<void()> undo;
        const char* assertion;
    };
    String other_key("Other|Camera|9");
    // Each row spoils one thing about an object that is otherwise valid, so it gets past the
    // earlier checks and trips the one named in the row. The texts are the conditions as the
    // assertions print them, so rewording a condition in the device code means changing it here.
    const Bad bad[] = {
        {"null", [] { return nullptr; }, [] {}, "object != nullptr"},
        {"another camera's",
         [&] {
             string_copy(mtpobject_photo(*objects[1]).owner, other_key);
             return objects[1];
         },
         [&] { string_copy(mtpobject_photo(*objects[1]).owner, device.camera.key); },
         "string_eq(obj.camera.key, mtpobject_photo(*object).owner)"},
        {"index past the list",
         [&] {
             // Four objects are in the list, so 9 < 4 is false and the list must not be read at
             // that index.
             objects[1]->owner_index = 9;
             return objects[1];
         },
         [&] { objects[1]->owner_index = 1; }, "object->owner_index < obj.objects_list.size()"},
        {"not at its index",
         [&] {
             // Within the list, but position 2 holds objects[2]; the bounds check passes and the
             // comparison of pointers fails.
             objects[1]->owner_index = 2;
             return objects[1];
         },
         [&] { objects[1]->owner_index = 1; }, "object == obj.objects_list[object->owner_index]"},
        {"capture index past the owner index",
         [&] {
             // Going back 5 places from owner index 1 would land before the start of the list.
             objects[1]->capture_index = 5;
             return objects[1];
         },
         [&] { objects[1]->capture_index = 1; }, "object->owner_index >= object->capture_index"},
        {"first of its capture is not first",
         [&] {
             // The object passed in is sound: index 1 minus capture index 1 leads to object 0. It
             // is that target which no longer claims to be first of its capture.
             objects[0]->capture_index = 1;
             return objects[1];
         },
         [&] { objects[0]->capture_index = 0; }, "object->capture_index == 0"},
    };
    // The last case above left it at 1, where a photo is its own target. The rows about capture
    // indexes need a capture of more than one photo.
    device.camera.photos_per_capture = 2;
    (void)stranger_storage;
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        AssertCapture asserts;
        mtpobject_t* object = b.make();
        EXPECT_FALSE(mtp_device_reshoot(device, object, 14));
        // Undone before the checks, so a failing check cannot leave the damaged object behind for
        // the next row.
        b.undo();
        EXPECT_NE(asserts.last().find(b.assertion), std::string::npos) << asserts.last();
        expectTask(14, 0);
        EXPECT_EQ(device.reshoot_object, nullptr);
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
        EXPECT_TRUE(camera.transactions().empty());
    }
    mtp_device_reset_counters(device);
}

// ---- notifications ----

TEST_F(CaptureTest, AutofocusCountsAndReportsTheFocus) {
    start();
    for (const bool focused : {true, false}) {
        SCOPED_TRACE(focused ? "focused" : "not focused");
        mtp_device_reset_counters(device);
        const u32 before = device.camera.num_autofocus;
        ASSERT_TRUE(mtp_device_autofocus(device, 2));
        timer_start(device.autofocus_timer, 5, TimeUnit::Seconds); // as a driver waiting for focus does
        mtp_device_autofocus_finished(device, focused);
        // Counts attempts, not successes, so it rises by one for a failed focus as well; the
        // outcome shows in is_focused and in the task's result.
        EXPECT_EQ(device.camera.num_autofocus, before + 1);
        EXPECT_EQ(device.camera.autofocus.is_focused, focused);
        EXPECT_FALSE(device.camera.autofocus.is_pending);
        // A timer left running after the notification could later end an autofocus that is already
        // over.
        EXPECT_FALSE(timer_is_running(device.autofocus_timer));
        EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Autofocus);
        expectTask(2, focused ? 1 : 0);
    }
}

TEST_F(CaptureTest, VideoFollowsTheCameraAndIgnoresStrayReports) {
    start();
    LogCapture log(LOGCATEGORY_Camera);
    // No video request is pending, so this report must change neither the state nor the update
    // flags.
    mtp_device_video_finished(device, true, true);
    EXPECT_FALSE(device.camera.video.is_enabled) << "nothing was pending";
    EXPECT_FALSE(device.update_flags & CAMERAUPDATEFLAG_Video);

    ASSERT_TRUE(mtp_device_enable_video(device, true, 3));
    mtp_device_video_finished(device, true, true);
    EXPECT_TRUE(device.camera.video.is_enabled);
    EXPECT_FALSE(device.camera.video.is_pending);
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Video);
    EXPECT_TRUE(timer_is_running(device.video_elapsed)) << "the recording stopwatch runs";
    expectTask(3, 1);
    clock.advance(1500, TimeUnit::Milliseconds);
    // Returns the length of the recording so far in milliseconds. Reporting "recording" again
    // while it is already on does not restart the stopwatch, or the result would be 0.
    EXPECT_EQ(camera_set_video_status(device, true, true), 1500);

    mtp_device_reset_counters(device);
    ASSERT_TRUE(mtp_device_enable_video(device, false, 4));
    EXPECT_EQ(TestDriver::count("enable_video 0"), 1u);
    mtp_device_video_finished(device, false, false);
    EXPECT_FALSE(device.camera.video.is_enabled);
    EXPECT_FALSE(timer_is_running(device.video_elapsed));
    // The recording is off and its stopwatch stopped, yet the task ends with 0, because the driver
    // reported false for both values.
    expectTask(4, 0);

    // Stopping without a task: no task runs, the camera's answer is the result.
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "stopped" : "refused");
        mtp_device_reset_counters(device);
        // Set by hand to act as a running recording. With task id 0 there is no notification to
        // wait for: an accepted stop clears the flag at once, and a refused one leaves it set.
        device.camera.video.is_enabled = true;
        TestDriver::answer = answer;
        EXPECT_EQ(mtp_device_enable_video(device, false, 0), answer);
        TestDriver::answer = true;
        EXPECT_EQ(device.camera.video.is_enabled, !answer);
        EXPECT_EQ(bool(device.update_flags & CAMERAUPDATEFLAG_Video), answer);
        EXPECT_FALSE(device.task_pending);
        EXPECT_TRUE(array_is_empty(device.completed_tasks));
    }
    device.camera.video.is_enabled = false;

    // Starting without a task is a broken request: reported, and nothing is sent.
    expectAssertions();
    AssertCapture asserts;
    TestDriver::calls.clear();
    // Starting needs a task to answer to, so id 0 breaks the condition task_id != 0 || enable ==
    // false. Stopping with id 0 is allowed, as the loop above shows.
    EXPECT_FALSE(mtp_device_enable_video(device, true, 0));
    EXPECT_EQ(asserts.last().find("task_id != 0 || enable == false") != std::string::npos, true)
        << asserts.last();
    EXPECT_TRUE(TestDriver::calls.empty());
    EXPECT_FALSE(device.task_pending);
}

TEST_F(CaptureTest, PowerZoomMovesStopsAndFinishes) {
    start();
    LogCapture log(LOGCATEGORY_Camera);
    // Stopping while no move is pending succeeds without calling the hook, so a caller need not
    // check first.
    EXPECT_TRUE(mtp_device_powerzoom_stop(device)) << "nothing to stop";
    EXPECT_TRUE(TestDriver::calls.empty()) << "and nothing sent";

    ASSERT_TRUE(mtp_device_powerzoom_to(device, 40, 1));
    device.camera.powerzoom.target = 40;
    // A second move first stops the running one; its own task cannot begin while the first runs.
    EXPECT_FALSE(mtp_device_powerzoom_to(device, 80, 2));
    EXPECT_EQ(TestDriver::calls, (std::vector<std::string>{"powerzoom_to 40", "powerzoom_stop"}));
    expectTask(2, 0);
    EXPECT_TRUE(device.camera.powerzoom.is_pending) << "the first move is still reported by the camera";

    // A direction stops the pending move on a busy device, then needs a usable one to move.
    TestDriver::calls.clear();
    EXPECT_FALSE(mtp_device_powerzoom_direction(device, 1));
    EXPECT_EQ(TestDriver::calls, (std::vector<std::string>{"powerzoom_stop"}));
    TestDriver::calls.clear();
    EXPECT_TRUE(mtp_device_powerzoom_stop(device)) << "a stop goes out while the move's task runs";
    EXPECT_EQ(TestDriver::calls, (std::vector<std::string>{"powerzoom_stop"}));

    // Drops the result of task 2, so that the finishing of task 1 is the single entry expectTask
    // looks for.
    mtp_device_reset_counters(device);
    mtp_device_powerzoom_finished(device, true);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] powerzoom finished")) << log.text();
    // -1 stands for no target. The value 40 was set by the test above, so this shows that the
    // notification clears it.
    EXPECT_EQ(device.camera.powerzoom.target, -1);
    EXPECT_FALSE(device.camera.powerzoom.is_pending);
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_PowerZoom);
    expectTask(1, 1);

    TestDriver::calls.clear();
    EXPECT_TRUE(mtp_device_powerzoom_direction(device, 2));
    EXPECT_EQ(TestDriver::calls, (std::vector<std::string>{"powerzoom_move 2"}))
        << "no move pending: no stop";
    mtp_device_reset_counters(device);
}

// ---- immediate controls ----

TEST_F(CaptureTest, ImmediateControlsNeedAUsableDeviceAndTheirHook) {
    start();
    struct Control {
        // Both the name in the failure trace and the exact record expected from the test driver,
        // so it must match the text built in install(), arguments included.
        const char* call;
        std::function<bool(mtpdevice_t&)> run;
        std::function<void(mtpdevice_t&)> clear_slot;
        bool* wanted; // the wish kept on success, or null
        // False for format_cards alone: with communication issues its hook is still called, while
        // the other controls stop before theirs.
        bool usable_check;
    };
    const Control controls[] = {
        {"enable_liveview 1", [](mtpdevice_t& d) { return mtp_device_enable_liveview(d, true); },
         [](mtpdevice_t& d) { d.hooks.enable_liveview = nullptr; }, &device.liveview_wanted, true},
        {"enable_liveview_zoom 1", [](mtpdevice_t& d) { return mtp_device_enable_liveview_zoom(d, true); },
         [](mtpdevice_t& d) { d.hooks.enable_liveview_zoom = nullptr; }, &device.liveview_zoom_wanted, true},
        {"set_liveview_position 3,4",
         [](mtpdevice_t& d) { return mtp_device_set_liveview_position(d, 3, 4); },
         [](mtpdevice_t& d) { d.hooks.set_liveview_position = nullptr; }, nullptr, true},
        {"move_liveview_focus 4",
         [](mtpdevice_t& d) { return mtp_device_move_liveview_focus(d, FOCUSSTEP_Far2); },
         [](mtpdevice_t& d) { d.hooks.move_liveview_focus = nullptr; }, nullptr, true},
        {"enable_liveview_dof 1", [](mtpdevice_t& d) { return mtp_device_enable_liveview_dof(d, true); },
         [](mtpdevice_t& d) { d.hooks.enable_liveview_dof = nullptr; }, nullptr, true},
        {"set_shutter_button 2",
         [](mtpdevice_t& d) { return mtp_device_set_shutter_button(d, SHUTTERBUTTON_Full); },
         [](mtpdevice_t& d) { d.hooks.set_shutter_button = nullptr; }, nullptr, true},
        {"powerzoom_move 1", [](mtpdevice_t& d) { return mtp_device_powerzoom_direction(d, 1); },
         [](mtpdevice_t& d) { d.hooks.powerzoom_move = nullptr; }, nullptr, true},
        {"read_clock", [](mtpdevice_t& d) { return mtp_device_read_clock(d); },
         [](mtpdevice_t& d) { d.hooks.read_clock = nullptr; }, nullptr, true},
        {"format_cards", [](mtpdevice_t& d) { return mtp_device_format_cards(d); },
         [](mtpdevice_t& d) { d.hooks.format_cards = nullptr; }, nullptr, false},
    };
    const mtpdevicehooks_t hooks = device.hooks;
    for (const Control& c : controls) {
        SCOPED_TRACE(c.call);
        enum class State { Works, HookFails, NoHook, Unusable };
        for (const State state : {State::Works, State::HookFails, State::NoHook, State::Unusable}) {
            SCOPED_TRACE(int(state));
            device.hooks = hooks;
            TestDriver::calls.clear();
            TestDriver::answer = state != State::HookFails;
            if (state == State::NoHook) c.clear_slot(device);
            if (state == State::Unusable) device.has_communication_issues = true;
            // Cleared before the run, so a wish found afterwards was set by this very call and not
            // by the Works round before it.
            if (c.wanted) *c.wanted = false;

            // The hook runs when it is there and the device is usable, or when the control does
            // not ask. For format_cards on an unusable device this gives true, so one call and a
            // true result are expected; for read_clock it gives false.
            const bool expect_call = state == State::Works || state == State::HookFails ||
                                     (state == State::Unusable && !c.usable_check);
            EXPECT_EQ(c.run(device), expect_call && state != State::HookFails);
            EXPECT_EQ(TestDriver::calls,
                      expect_call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
            if (c.wanted) {
                EXPECT_EQ(*c.wanted, state == State::Works);
            }
            device.has_communication_issues = false;
            TestDriver::answer = true;
        }
    }
    device.hooks = hooks;
    device.liveview_wanted = false;
    device.liveview_zoom_wanted = false;

    // Writing the clock reads it back while the device stays usable; the write's result counts.
    struct ClockCase {
        bool write_ok;
        bool unusable_after_write;
        std::vector<std::string> calls;
        bool result;
    };
    // A good write is followed by one read. A write after which the device is unusable still
    // succeeds but is not read back, and a failed write is not read back either. The "2" in the
    // record is TimeUnit::Milliseconds as an int.
    const ClockCase clocks[] = {
        {true, false, {"write_clock 0 2", "read_clock"}, true},
        {true, true, {"write_clock 0 2"}, true},
        {false, false, {"write_clock 0 2"}, false},
    };
    for (const ClockCase& c : clocks) {
        TestDriver::calls.clear();
        // Static so that the hook below can use it without capturing anything. It is assigned
        // separately because the initialiser runs just once, not in each round.
        static bool fail_after = false;
        fail_after = c.unusable_after_write;
        TestDriver::answer = c.write_ok;
        device.hooks.write_clock = [](mtpdevice_t& d, s64 offset, TimeUnit unit) {
            // The trouble begins inside the write, after the device passed the check at the start
            // of the call. This is the one way to reach the decision about reading back with an
            // unusable device.
            d.has_communication_issues = fail_after;
            return TestDriver::record("write_clock " + std::to_string(offset) + " " +
                                      std::to_string(int(unit)));
        };
        EXPECT_EQ(mtp_device_write_clock(device, 0, TimeUnit::Milliseconds), c.result);
        EXPECT_EQ(TestDriver::calls, c.calls);
        device.has_communication_issues = false;
        TestDriver::answer = true;
    }
    device.hooks = hooks;
}

TEST_F(CaptureTest, FormattingWaitsUntilNoPhotoAwaitsDownload) {
    start();
    // Replaces the recording hook with the generic driver's function, so that a format which is
    // let through shows up at the camera as FormatStore.
    device.hooks.format_cards = mtp_generic_format_cards;
    mtpobject_t* waiting = addObject(0);
    mtpdevicedownload_t download;
    download.object = waiting;
    array_append(device.pending_downloads, download);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtp_device_format_cards(device));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] format refused: 1 photo(s) still waiting for download"))
        << log.text();
    EXPECT_EQ(camera.count(OP_FormatStore), 0u) << "the card was formatted under a photo not yet saved";

    // Nothing but the waiting download is removed, which proves that it alone caused the refusal.
    array_clear(device.pending_downloads);
    EXPECT_TRUE(mtp_device_format_cards(device));
    EXPECT_EQ(camera.count(OP_FormatStore), 1u);
}

// ---- trigger latch ----

// A second test camera and its device, opened and connected on the test thread.
struct SecondCamera {
    // Declared before the device, whose callbacks lead to this camera. Members are destroyed in
    // reverse order, so the camera outlives the device.
    TestCamera camera;
    mtpdevice_t device;
};

// Passed to one worker thread as its argument. The worker writes `started` and the test reads it
// after joining the thread, so no lock is needed.
struct LatchJob {
    mtpdevice_t* device = nullptr;
    s32 latch = -1;
    bool started = false;
};

void run_latched(void* user) {
    auto* job = static_cast<LatchJob*>(user);
    job->started = mtp_device_capture_latched(*job->device, job->latch);
}

TEST_F(CaptureTest, LatchedCapturesFireTogetherWhenTheLatchIsReleased) {
    constexpr s32 LATCH = 7;
    TransportContext transport(true);
    SecondCamera second;
    add_standard_properties(second.camera);
    second.camera.addProperty(test_prop_enum(PROP_StillCaptureMode, MTPDATATYPE_UINT16, DRIVE_ContinuousHigh,
                                             {DRIVE_Single, DRIVE_ContinuousHigh}));
    TestDeviceInfo info = second.camera.deviceInfo();
    info.operations.reset();
    info.events.reset();
    info.properties.reset();
    // Gives the second camera a serial number of its own, so the two do not present themselves as
    // the same camera.
    info.serial_number = "0002";
    second.camera.setDeviceInfo(info);
    mtp_device_init(second.device);
    start();
    const TestCallbacks cb = second.camera.callbacks();
    ASSERT_TRUE(mtp_device_open(second.device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    ASSERT_TRUE(mtp_device_connect(second.device));
    mtp_device_update(second.device);
    // The second device does not go through start(), so the same preparation is repeated by hand,
    // except for the test driver, which latched captures do not need.
    second.device.storage_mode = STORAGEMODE_Card;
    mtp_device_reset_counters(second.device);
    second.camera.clearTransactions();
    // The two arrays run in parallel: index i names a camera and the device connected to it.
    TestCamera* cameras[] = {&camera, &second.camera};
    mtpdevice_t* devices[] = {&device, &second.device};

    for (const bool release : {true, false}) {
        SCOPED_TRACE(release ? "released" : "cancelled");
        for (TestCamera* c : cameras)
            c->clearTransactions();
        // Engaged before the threads exist, so both shutter commands find the latch closed. The
        // second round uses the same number again, so a released latch must be free to engage once
        // more.
        ASSERT_TRUE(transport.engageLatch(LATCH));
        LogCapture log(LOGCATEGORY_Camera);
        LatchJob jobs[2];
        thread_t threads[2];
        for (int i = 0; i < 2; ++i) {
            jobs[i].device = devices[i];
            jobs[i].latch = LATCH;
            thread_init(threads[i]);
            ASSERT_TRUE(thread_create(threads[i], String("latch"), run_latched, &jobs[i]));
        }
        // The test thread keeps off both devices: it watches the cameras until both hold the shutter
        // command at the latch.
        for (int waited = 0;
             waited < 10000 && (camera.numLatchWaits() < 1 || second.camera.numLatchWaits() < 1); ++waited) {
            // A real sleep, because the workers are real threads and do not follow the test clock.
            // The loop gives up after 10000 waits of a millisecond, about ten seconds, and the
            // assertions below then name the camera that never arrived.
            time_sleep(1, TimeUnit::Milliseconds);
        }
        ASSERT_EQ(camera.numLatchWaits(), 1u);
        ASSERT_EQ(second.camera.numLatchWaits(), 1u);
        for (TestCamera* c : cameras) {
            // A command held at the latch is not yet in the transaction log. It appears there
            // after the release, and after a cancel as well, but then marked as not executed.
            EXPECT_EQ(c->count(OP_InitiateCapture), 0u) << "the shutter fired before the latch";
            EXPECT_FALSE(c->capturePending());
        }
        if (release) {
            ASSERT_TRUE(transport.releaseLatch(LATCH));
        } else {
            ASSERT_TRUE(transport.cancelLatch(LATCH));
        }
        for (thread_t& t : threads) {
            // Until both joins are done the workers own the devices. After them the test thread
            // may read the jobs and use the devices again.
            ASSERT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
            thread_term(t);
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(jobs[i].started, release);
            EXPECT_EQ(devices[i]->latch_index, -1);
            const std::vector<TestTransaction> all = cameras[i]->transactions();
            const auto shot = std::find_if(all.begin(), all.end(), [](const TestTransaction& t) {
                return t.code == OP_InitiateCapture;
            });
            ASSERT_NE(shot, all.end());
            EXPECT_EQ(shot->latch, LATCH);
            EXPECT_EQ(shot->executed, release);
            EXPECT_EQ(shot->response, release ? 0x2001 : 0x0001);
        }
        if (release) {
            for (mtpdevice_t* d : devices) {
                // The same bounded polling as deliverCapture(), which serves just the fixture's
                // own device.
                for (int i = 0; i < 4 && d->camera.capture.is_pending; ++i) {
                    timer_stop(d->poll_timer);
                    mtp_device_update(*d);
                }
                EXPECT_FALSE(d->camera.capture.is_pending);
                EXPECT_EQ(d->camera.status, CAMERASTATUS_Ready);
            }
        } else {
            for (mtpdevice_t* d : devices) {
                // No polling in this branch: a cancelled capture must already be undone when the
                // worker's call returns.
                EXPECT_FALSE(d->camera.capture.is_pending);
                EXPECT_FALSE(d->task_pending);
            }
        }
        size_t shutter_lines = 0;
        for (const LogCapture::Line& line : log.lines()) {
            shutter_lines += line.message.find("InitiateCapture") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(shutter_lines, release ? 2u : 0u)
            << "a cancelled shutter command logs no transaction line\n"
            << log.text();
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(test_value_int(cameras[i]->property(PROP_StillCaptureMode)->current),
                      DRIVE_ContinuousHigh)
                << "drive mode restored";
            EXPECT_TRUE(array_is_empty(devices[i]->completed_tasks)) << "a latched capture has no task id";
            // Reads the restored drive mode back into each device, so that the cancelled round
            // starts from a continuous mode and overrides it again.
            mtp_device_update(*devices[i]);
            mtp_device_reset_counters(*devices[i]);
        }
    }
    // The fixture does not know this device, so it is closed and terminated here while its camera
    // and the transport still exist.
    mtp_device_close(second.device);
    mtp_device_reset_counters(second.device);
    mtp_device_term(second.device);
    transport.close();
}

} // namespace
} // namespace qm::test
