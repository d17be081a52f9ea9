// The Sony drivers' walk of an all-properties reply: every record parsed into its entry, except
// those whose bytes have not changed since the reply before, which are stepped over.

#include "mtpsony_internal.h"

#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/sony/mtpsonywalk.h"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

// The first position in [from, limit) at which the two byte runs differ; limit when none does.
u64 walk_first_difference(const u8* kept, const u8* reply, u64 from, u64 limit) {
    if (from >= limit) return limit;
    if (std::memcmp(kept + from, reply + from, limit - from) == 0) return limit;
    u64 at = from;
    for (; at + 8 <= limit; at += 8) {
        u64 a = 0;
        u64 b = 0;
        std::memcpy(&a, kept + at, 8);
        std::memcpy(&b, reply + at, 8);
        if (a != b) break;
    }
    while (at < limit && kept[at] == reply[at])
        ++at;
    return at;
}

// The entry still holds what the kept record gave it: nothing parsed into it, settled or read
// since.
bool walk_entry_unchanged(const sonywalkrecord_t& record) {
    const mtppropertyinfo_t* entry = record.entry;
    return entry == nullptr || (entry->is_valid && entry->desc_stamp.counter() == record.desc_count &&
                                entry->value_stamp.counter() == record.value_count);
}

} // namespace

void sonywalk_clear(sonywalk_t& walk) {
    walk.bytes.clear();
    walk.records.clear();
}

void sony_walk_records(mtpdevice_t& device, sonywalk_t& walk, const mtpbuffer_t& buffer, u64 offset,
                       u64 count, const sonyrecordreader_t& reader) {
    if (walk.entries_made != device.property_entries_made) {
        sonywalk_clear(walk);
        walk.entries_made = device.property_entries_made;
    }
    const u8* reply = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    const u64 comparable = std::min<u64>(walk.bytes.size(), size);
    // While every record so far ended where the kept one did, the next one may be stepped over.
    bool aligned = true;
    // The reply's bytes from the current record up to here equal the kept ones.
    u64 same_until = offset;
    bool parsed_any = false;
    u64 walked = 0;
    string_t before;
    string_t after;
    string_init(before);
    string_init(after);
    mtppropertyinfo_t scratch;
    mtpprop_init(scratch);
    for (; walked < count && offset < size; ++walked) {
        const u64 start = offset;
        const bool in_step = aligned && walked < walk.records.size() && walk.records[walked].start == start;
        if (in_step && walk.records[walked].end <= comparable) {
            const sonywalkrecord_t& kept = walk.records[walked];
            same_until = std::max(same_until, start);
            if (same_until < kept.end) {
                same_until = walk_first_difference(walk.bytes.data(), reply, same_until, comparable);
            }
            if (same_until >= kept.end && walk_entry_unchanged(kept)) {
                if (kept.entry != nullptr) {
                    kept.entry->value_stale = 0;
                    kept.entry->desc_stale = 0;
                }
                offset = kept.end;
                continue;
            }
        }

        parsed_any = true;
        u64 peek = offset;
        u16 code = 0;
        if (!mtpbuffer_read_u16(buffer, peek, code)) break;
        sonywalkrecord_t record;
        record.start = start;
        mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
        if (prop == nullptr) {
            mtpprop_set_code(scratch, device.protocol, code);
            if (!reader.parse(device, scratch, buffer, offset)) break;
        } else {
            string_clear(before);
            reader.compute_str(device, before, prop->current_value, prop->code);
            if (!reader.parse(device, *prop, buffer, offset)) {
                buffer_clear(prop->raw);
                break;
            }
            // The entry keeps the bytes of its last description, as every entry does.
            buffer_set(prop->raw, reply + start, offset - start);
            string_clear(after);
            reader.compute_str(device, after, prop->current_value, prop->code);
            if (!string_eq(before, after)) reader.log_change(device, *prop, after);
            record.entry = prop;
            record.desc_count = prop->desc_stamp.counter();
            record.value_count = prop->value_stamp.counter();
        }
        record.end = offset;
        if (in_step && walk.records[walked].end == record.end) {
            walk.records[walked] = record;
        } else {
            // From here on the records no longer stand where the kept ones did: the rest is parsed.
            aligned = false;
            walk.records.resize(walked);
            walk.records.push_back(record);
        }
    }
    mtpprop_free(scratch);
    string_term(before);
    string_term(after);

    // Kept up to the last whole record: nothing after a broken one is stepped over next time.
    walk.records.resize(walked);
    const u64 end = walked == 0 ? 0 : walk.records.back().end;
    if (parsed_any) {
        walk.bytes.assign(reply, reply + end);
    } else {
        walk.bytes.resize(end);
    }
}

} // namespace qm
