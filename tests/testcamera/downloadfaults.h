#pragma once
// The download faults every driver's test runs against its body: one table of rows (transfer
// errors, a short transfer, a camera gone midway, unwritable folders, a failed sync, a close while
// the download waits, an unreadable ObjectInfo, a Delete of a photo waiting behind a held one, a
// clean while a photo is held, a name no save can use, an unanswered look at camera memory at
// connect), written once here and driven through a small
// description of the driver's photos. Each row checks the same three things of the photo:
//  - on the camera: the body still holds it, or its file equals the body's bytes;
//  - the record: Local Disk only when the object is saved and its file holds the whole bytes,
//    otherwise Camera with no hash and no file of its name in either photo folder;
//  - reported: one Error "failed to download: %s" and one failed download per failed turn (a close
//    while the download waits is one), and a Download task that ends failed.
// A release or discard operation (complete_transfer, the card copy's delete) must find the photo's
// file whole when it reaches the body. The rows use the fixture's fake clock and record the pauses
// (time_sleep) instead of waiting.

#include "qm/core/base.h"
#include "qm/mtp/mtpdevice.h"
#include "testcamera/testcamera.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {

class FakeClock;

// Runs one queued download on a thread of its own, as the transport's download threads do, and
// waits for it; the calling thread keeps off the device meanwhile.
void download_on_thread(mtpdevice_t& device);

// A photo a body made for the table: the device's object (null when none appeared) and the bytes
// the body holds for it.
struct FaultPhoto {
    mtpobject_t* object = nullptr;
    Bytes bytes{};
};

// One kind of photo of a driver.
struct DownloadFaultKind {
    std::string name;
    bool in_memory = false; // a camera-memory photo (else a card photo)
    // Makes the body hold a new photo and brings it to the device's download queue, polling as the
    // driver needs.
    std::function<FaultPhoto()> make;
    u16 transfer = 0;           // the operation that transfers it
    std::vector<u16> releases{}; // the operations that release or discard a photo on the body
    // Whether the body still holds the photo.
    std::function<bool(const FaultPhoto&)> body_holds;
    // The driver reads an ObjectInfo that failed again at its next poll.
    bool reads_again = false;
    // A second photo reaches the download queue while the first is held (else the body or the
    // driver keeps it back until the first is saved).
    bool queues_behind_held = true;
    // The driver asks the camera at connect about the photos left in its memory.
    bool looks_at_connect = false;
};

// The driver test's fixture as the table uses it.
struct DownloadFaultBody {
    TestCamera* camera = nullptr;
    mtpdevice_t* device = nullptr;
    FakeClock* clock = nullptr;
    std::string download; // the photo folders the test set
    std::string fallback;
    std::function<void(const std::string& download, const std::string& fallback)> set_folders;
    // One update cycle with the poll due, on the test thread.
    std::function<void()> cycle;
};

// Every row for every kind; the close row last, once for all kinds together (the device is closed
// afterwards).
void run_download_faults(DownloadFaultBody& body, const std::vector<DownloadFaultKind>& kinds);

// The device's last object when it is queued for download, else null.
mtpobject_t* last_queued_object(mtpdevice_t& device);
// Runs the body's update cycle (at most `cycles` times) until the device's last object is queued;
// that object, or null.
mtpobject_t* cycle_until_queued(const DownloadFaultBody& body, int cycles = 5);
// Whether the camera still holds an object of the photo's handle with the photo's bytes.
std::function<bool(const FaultPhoto&)> camera_holds(TestCamera& camera);

} // namespace qm::test
