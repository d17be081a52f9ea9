// The message framer: whole messages cut out of received bytes.
#include "qm/core/msgframer.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"

#include <cstring>

namespace qm {

void msgframer_init(msgframer_t& obj) {
    obj = msgframer_t{};
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, make_tag("mfr"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
}

void msgframer_term(msgframer_t& obj) {
    buffer_term(obj.buffer);
    obj.offset = 0;
    obj.num_locked = 0;
}

void msgframer_clear(msgframer_t& obj) {
    buffer_clear(obj.buffer);
    obj.offset = 0;
    obj.num_locked = 0;
}

bool msgframer_lock(msgframer_t& obj, u64 count, u8** out) {
    QM_ASSERT(out != nullptr);
    if (!out) return false;
    *out = nullptr;
    obj.num_locked = 0;
    if (!buffer_consume(obj.buffer, obj.offset)) return false;
    obj.offset = 0;
    const u64 size = buffer_num_bytes(obj.buffer);
    if (count == 0 || count > ~u64(0) - size) return false;
    u8* data = nullptr;
    if (!buffer_lock(obj.buffer, size + count, &data)) return false;
    obj.num_locked = count;
    *out = data + size;
    return true;
}

void msgframer_unlock(msgframer_t& obj, u64 count) {
    QM_ASSERT(count <= obj.num_locked);
    if (count > obj.num_locked) count = obj.num_locked;
    obj.num_locked = 0;
    buffer_unlock(obj.buffer, buffer_num_bytes(obj.buffer) + count);
}

msg_t* msgframer_next(msgframer_t& obj) {
    const u64 size = buffer_num_bytes(obj.buffer);
    QM_ASSERT(obj.offset <= buffer_num_bytes(obj.buffer));
    if (obj.offset > size || size - obj.offset < sizeof(msg_t)) return nullptr;
    // The buffer's block is the framer's own (it was written through the lock), so the message may
    // be handed out for writing (forwarding sets its sender).
    u8* at = const_cast<u8*>(buffer_ptr(obj.buffer)) + obj.offset;
    msg_t* msg = msg_from_bytes(static_cast<void*>(at), size - obj.offset);
    if (!msg) return nullptr;
    if ((msg_flags(msg) & MSGFLAG_Untracked) == 0 && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Message)) {
        string_t text;
        string_init(text);
        if (msg_validate(msg, true, false)) {
            msg_dump(msg, text);
        } else {
            // Only the header was checked: a tree that does not hold together is not followed (a
            // node may point anywhere), so the dump shows the header's own 64 bytes alone.
            msg_t header;
            std::memcpy(&header, msg, sizeof(header));
            header.data_offset = 0;
            msg_dump(&header, text);
        }
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Message, "new message framed:\n%s", string_cstr(text));
        string_term(text);
    }
    obj.offset += msg_num_bytes(msg);
    return msg;
}

} // namespace qm
