// The PTP over USB target: a camera on the fake USB bus (tests/testcamera/fakeusbbus.h) whose
// descriptors, containers and interrupt packets come from the input, through the USB back end's
// detection, open, bulk phases and event gathering.
// Input:
//  - the device: u16 vendor, u16 product, u8 device class, u8 configuration count (modulo four);
//    per configuration u8 value, u8 flags (bit 0: reading it fails), u8 interface count (modulo
//    four); per interface u8 number, alternate, class, subclass, protocol and endpoint count
//    (modulo five); per endpoint u8 address, u8 attributes, u16 largest packet; then u8 the
//    configuration set at plugging;
//  - then steps (at most 12), each a byte choosing what the camera does (modulo four):
//    0  answers a vendor data-in operation: a chunk of data, a chunk of raw response container
//       (none when empty);
//    1  alters the next container it sends (u8 which fields, u16 type, u16 code, u32 transaction
//       id, u32 length), then answers GetDeviceInfo;
//    2  sends a chunk as one interrupt packet, then events are gathered;
//    3  answers a command without data with a chunk as raw response container.
// Contract: no sanitizer report and no assertion; once the session is closed the device has no
// open handle, claimed interface or reference left, no descriptor or transfer is left alive, and the
// transport state (opened once for the process) pins no device.

#include "fuzz/fuzz_targets.h"

#include "qm/cameratransport/transport.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/cameratransport/usbdriver.h"
#include "qm/cameratransport/usbtransport.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/fakeclock.h"
#include "testcamera/fakeusbbus.h"
#include "testcamera/testcamera.h"

#include <memory>

namespace qm::test {

namespace {

constexpr u16 OP_GetDeviceInfo = 0x1001;
constexpr u16 OP_VendorRead = 0x9101;
constexpr u16 OP_VendorCommand = 0x9102;
constexpr int MAX_STEPS = 12;

FakeUsbDeviceSetup read_setup(FuzzInput& input) {
    FakeUsbDeviceSetup setup;
    setup.vendor = input.u16le();
    setup.product = input.u16le();
    setup.device_class = input.byte();
    const int configs = input.byte() % 4;
    for (int c = 0; c < configs; ++c) {
        FakeUsbConfig config;
        config.value = input.byte();
        config.error = (input.byte() & 1) ? -1 : 0; // LIBUSB_ERROR_IO
        const int interfaces = input.byte() % 4;
        for (int i = 0; i < interfaces; ++i) {
            FakeUsbInterface interface;
            interface.number = input.byte();
            interface.alternate = input.byte();
            interface.interface_class = input.byte();
            interface.subclass = input.byte();
            interface.protocol = input.byte();
            const int endpoints = input.byte() % 5;
            for (int e = 0; e < endpoints; ++e) {
                FakeUsbEndpoint endpoint;
                endpoint.address = input.byte();
                endpoint.attributes = input.byte();
                endpoint.max_packet = input.u16le();
                interface.endpoints.push_back(endpoint);
            }
            config.interfaces.push_back(interface);
        }
        setup.configs.push_back(config);
    }
    setup.active_config = input.byte();
    return setup;
}

// The identity of the plugged device among those the driver detects (empty when not detected).
void find_identity(usbdriver_t& driver, const FakeUsbDeviceSetup& setup, pnpid_t& id) {
    array_t<pnpid_t> ids;
    array_init(ids);
    usbdriver_detect(driver, ids);
    const std::string uid = std::to_string(setup.bus) + "." + std::to_string(setup.port) + ".";
    for (u64 i = 0; i < array_size(ids); ++i) {
        if (pnpid_is_empty(id) && std::string(array_get(ids, i).uid.cstr).rfind(uid, 0) == 0)
            pnpid_copy(id, array_get(ids, i));
        pnpid_term(array_get(ids, i));
    }
    array_term(ids);
}

void run_steps(FuzzInput& input, FakeUsbBus& bus, int device, usbtransport_t& session) {
    mtpparams_t response{};
    u32 transaction_id = 0;
    mtpbuffer_t data;
    mtpbuffer_init(data);
    array_t<mtpdeviceevent_t> events;
    array_init(events);
    bus.addDataInOperation(OP_VendorRead);
    for (int step = 0; step < MAX_STEPS && input.remaining() > 0; ++step) {
        switch (input.byte() % 4) {
        case 0: {
            auto payload = std::make_shared<const FuzzBytes>(input.chunk());
            const FuzzBytes raw = input.chunk();
            bus.handleOperation(device, OP_VendorRead, [payload, raw](const FakeUsbCommand&) {
                FakeUsbReply reply{payload};
                if (!raw.empty()) reply.raw_response = raw;
                return reply;
            });
            usb_read(session, MTPPROTOCOL_Standard, OP_VendorRead, mtpparams_t{}, response, transaction_id,
                     data);
            break;
        }
        case 1: {
            const u8 fields = input.byte();
            FakeUsbContainerEdit edit;
            const u16 type = input.u16le();
            const u16 code = input.u16le();
            const u32 id = input.u32le();
            const u32 length = input.u32le();
            if (fields & 1) edit.type = type;
            if (fields & 2) edit.code = code;
            if (fields & 4) edit.transaction_id = id;
            if (fields & 8) edit.num_bytes = length;
            bus.editNextContainer(device, edit);
            usb_read(session, MTPPROTOCOL_Standard, OP_GetDeviceInfo, mtpparams_t{}, response, transaction_id,
                     data);
            break;
        }
        case 2:
            bus.queueInterruptPacket(device, input.chunk());
            for (int round = 0; round < 3; ++round) {
                array_clear(events);
                usb_update(session, events);
            }
            break;
        default: {
            const FuzzBytes raw = input.chunk();
            bus.handleOperation(device, OP_VendorCommand, [raw](const FakeUsbCommand&) {
                FakeUsbReply reply;
                reply.raw_response = raw;
                return reply;
            });
            usb_command(session, MTPPROTOCOL_Standard, OP_VendorCommand, mtpparams_t{}, response,
                        transaction_id);
            break;
        }
        }
    }
    array_term(events);
    mtpbuffer_free(data);
}

// The transport state, opened once for the process: the inputs engage no latch and pin no device,
// so nothing of an input stays in it.
TransportContext& transport() {
    static TransportContext context(true);
    return context;
}

} // namespace

bool fuzz_usb_ptp(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    // The settings' keys, as the program binds them.
    Config transfer_size, async_transfers;
    transfer_size.bind(string_make("qmcamera.usb_transfer_size"), string_make("1048576"));
    async_transfers.bind(string_make("qmcamera.usb_async_transfers"), string_make("8"));
    transfer_size.unbind();
    async_transfers.unbind();

    const FakeUsbDeviceSetup setup = read_setup(input);
    int device = -1;
    TransportContext& context = transport();
    {
        FakeClock clock;
        FakeUsbBus bus;
        bus.useFakeClock(clock);
        TestCamera camera;
        camera.addStorage(TestStorageInfo{});
        usbdriver_t driver;
        usbdriver_init(driver);
        usbtransport_t session;
        usb_init(session);
        pnpid_t id{};
        pnpid_init(id);
        if (usbdriver_open(driver)) {
            device = bus.plug(setup, &camera);
            find_identity(driver, setup, id);
            if (!pnpid_is_empty(id) && usb_open(session, id)) {
                run_steps(input, bus, device, session);
                usb_close(session, false);
            }
        }
        usb_term(session);
        usbdriver_close(driver);
        usbdriver_term(driver);
        pnpid_term(id);
        check.expect(context.isOpen() && context.numPinnedDevices() == 0, "a device is left pinned");
        if (device >= 0) {
            check.expect(bus.openHandles(device) == 0, "a device handle is left open");
            check.expect(bus.claimedInterfaces(device) == 0, "an interface is left claimed");
            check.expect(bus.references(device) == 0, "a device reference is left");
        }
        check.expect(bus.liveConfigDescriptors() == 0, "a configuration descriptor is left alive");
        check.expect(bus.liveTransfers() == 0, "a transfer is left alive");
    }
    return check.ok();
}

} // namespace qm::test
