#pragma once
// Support for the Canon driver tests: the object test fixture with a Canon body on its test camera,
// helpers that feed one GetEvent reply to the device and read the recorded exchanges.

#include "mtp_generic/objects_fixture.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpmodels.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "testcamera/canonbody.h"

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// Codes the tests of this folder share.
constexpr u16 OPC_RemoteRelease = 0x910F;
constexpr u16 OPC_RemoteReleaseOn = 0x9128;
constexpr u16 OPC_RemoteReleaseOff = 0x9129;
constexpr u16 OPC_AfCancel = 0x9160;
constexpr u16 PROPC_CaptureDestination = 0xD11C;

constexpr u16 OPC_GetEvent = 0x9116;
constexpr u16 OPC_SetDevicePropValueEx = 0x9110;
constexpr u16 OPC_SetRemoteMode = 0x9114;
constexpr u16 OPC_SetEventMode = 0x9115;
constexpr u16 OPC_TransferComplete = 0x9117;
constexpr u16 OPC_CancelTransfer = 0x9118;
constexpr u16 OPC_PCHDDCapacity = 0x911A;
constexpr u16 OPC_RequestDevicePropValue = 0x9127;

inline u16 canon_model_id(const char* name) {
    for (u16 id = 0; id < MTPMODEL_Count; ++id)
        if (mtp_models[id].vendor == MTPVENDOR_Canon && std::string(mtp_models[id].name.cstr) == name)
            return id;
    return MTPMODEL_Count;
}

// A record's bytes joined with the terminator: one GetEvent reply.
inline Bytes canon_reply(const std::vector<Bytes>& records, bool terminate = true) {
    Bytes out;
    for (const Bytes& record : records)
        out.insert(out.end(), record.begin(), record.end());
    if (terminate) {
        const Bytes end = canon_terminator();
        out.insert(out.end(), end.begin(), end.end());
    }
    return out;
}

inline Bytes le32(std::initializer_list<u32> words) {
    Bytes out;
    for (const u32 word : words)
        put_u32(out, word);
    return out;
}

// Whether a line of the level contains the text.
inline bool logged(LogCapture& log, u32 level, const std::string& part) {
    for (const std::string& line : log.messages(level))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

// A body whose photos download through the standard operations.
inline CanonBodyOptions standard_download() {
    return CanonBodyOptions{.partial_object_ex = false};
}

class CanonTest : public ObjectsTest {
protected:
    bool openBody(CanonBodyOptions options = {}) {
        body = std::make_unique<CanonBody>(camera, options);
        return open();
    }
    // Opens and connects a body; one update reads the settings; calls and marks cleared.
    void startBody(CanonBodyOptions options = {}) {
        ASSERT_TRUE(openBody(options));
        ASSERT_TRUE(device.is_open || mtp_device_connect(device));
        mtp_device_update(device);
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    // The device decodes exactly this reply.
    bool feed(const std::vector<Bytes>& records, bool terminate = true) {
        body->nextEventPayload(canon_reply(records, terminate));
        return mtp_canon_get_event(device);
    }
    std::string setting(u8 type) const { return device.camera.properties[type].value.cstr; }
    mtppropertyinfo_t* prop(u16 code) { return mtp_device_find_property(device, code); }
    std::vector<u64> allowed(u16 code) {
        std::vector<u64> out;
        const mtppropertyinfo_t* p = prop(code);
        if (!p || !MtpDataType_is_array(p->dataset.values.type)) return out;
        for (u64 i = 0; i < mtpvalue_array_size(p->dataset.values); ++i)
            out.push_back(u64(mtpvalue_array_get_int64(p->dataset.values, i)));
        return out;
    }
    u64 current(u16 code) {
        const mtppropertyinfo_t* p = prop(code);
        if (!p) return ~0ull;
        return p->current_value.type == MTPDATATYPE_UINT64 ? p->current_value.uint64
                                                           : u64(mtpvalue_get_uint(p->current_value));
    }
    // Every recorded call of the operation, as its parameters.
    std::vector<std::vector<u32>> paramsOf(u16 code) const {
        std::vector<std::vector<u32>> out;
        for (const TestTransaction& t : camera.transactions())
            if (t.code == code) out.push_back(t.params);
        return out;
    }
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const TestTransaction& t : camera.transactions())
            out.push_back(t.code);
        return out;
    }

    std::unique_ptr<CanonBody> body;
};

} // namespace qm::test
