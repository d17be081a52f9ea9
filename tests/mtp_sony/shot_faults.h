#pragma once
// The download-fault table for a Sony body of either line (Alpha or UMC): the shot stands under the
// handle 0xFFFFC001 and is announced by a property the driver polls (PendingTransfers,
// ShootingFileInfo); the body keeps that property set until the shot is read. Besides the table's
// rows: the property still set after a failed attempt adds no second photo.

#include "mtp_generic/objects_fixture.h"
#include "support/sleeprecorder.h"
#include "testcamera/downloadfaults.h"

#include <string>

namespace qm::test {

// `Body` has setValue(code, value) for the announcing property.
template <typename Body> void run_shot_faults(DownloadFaultBody table, Body& body, u16 announcing_property) {
    constexpr u32 SHOT = 0xFFFFC001;
    constexpr u16 OP_GetObject = 0x1009;
    constexpr u16 OP_DeleteObject = 0x100B;
    TestCamera& camera = *table.camera;
    mtpdevice_t& device = *table.device;
    int made = 0;
    auto shoot = [&] {
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        camera.removeObject(SHOT);
        TestObject shot = test_object_bytes(bytes, "DSC" + std::to_string(made) + ".JPG");
        shot.handle = SHOT;
        camera.addObject(shot);
        body.setValue(announcing_property, 0x8001);
        return FaultPhoto{cycle_until_queued(table), bytes};
    };
    {
        SCOPED_TRACE("the property still set after a failed attempt");
        SleepRecorder pauses;
        const FaultPhoto photo = shoot();
        ASSERT_NE(photo.object, nullptr);
        camera.addFault(TestFault{.operation = OP_GetObject, .times = -1, .response = 0x2002});
        download_on_thread(device);
        camera.clearFaults();
        const u64 objects = array_size(device.objects_list);
        for (int i = 0; i < 3; ++i)
            table.cycle();
        EXPECT_EQ(array_size(device.objects_list), objects) << "the waiting shot is no new photo";
        EXPECT_FALSE(photo.object->is_saved);
        table.clock->advance(301, TimeUnit::Seconds);
        table.cycle();
        download_on_thread(device);
        EXPECT_TRUE(photo.object->is_saved);
        EXPECT_EQ(file_bytes(mtpobject_photo(*photo.object).filename.path.cstr), as_string(photo.bytes));
    }
    // One shot at a time stands under its handle: a second one waits in the body.
    run_download_faults(table, {{"shot 0xFFFFC001",
                                 true,
                                 shoot,
                                 OP_GetObject,
                                 {OP_DeleteObject},
                                 camera_holds(camera),
                                 true,
                                 false}});
}

} // namespace qm::test
