/*
 * Feeds one block of bytes through acceptance, validation, a full tree walk and the dump, and
 * reports the first contract that breaks. msg_fuzz_check first compares the header decisions and
 * returns success early when a message is refused, since refusing is a correct answer. A message
 * that passes goes to a Walker, whose node and container call each other down the tree, while
 * finders tries the lookups from each child. The walker's failure flag is shared by all these
 * steps. The assertion count is taken before the walk and compared after the dump, so it covers
 * both.
 */
#include "core/msg_fuzz_check.h"

#include "qm/core/buffer.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qm::test {

namespace {

class Walker {
public:
    // The end is computed from m_begin, so m_begin must stay declared before m_end. Each node
    // takes at least sizeof(msgdata_t) bytes, so the quotient is an upper bound on how many
    // separate nodes fit.
    Walker(const msg_t* msg, std::string* failure)
        : m_begin(reinterpret_cast<const u8*>(msg)), m_end(m_begin + msg_num_bytes(msg)),
          m_max_nodes(msg_num_bytes(msg) / sizeof(msgdata_t)), m_failure(failure) {}

    bool ok() const { return m_ok; }

    // Keeps only the first failure. Checks may therefore run on after one fails without hiding the
    // cause.
    void fail(const std::string& text) {
        if (!m_ok) return;
        m_ok = false;
        if (m_failure) *m_failure = text;
    }

    // Compares the count with the bytes left instead of computing p + count, which could overflow.
    // In a message of 100 bytes, a pointer at offset 90 passes with a count of 10 and fails with
    // 11.
    bool inside(const void* at, u64 count) const {
        const u8* p = static_cast<const u8*>(at);
        return p >= m_begin && p <= m_end && count <= u64(m_end - p);
    }

    void node(const msgdata_t* obj, u32 depth) {
        if (!m_ok) return;
        // Counts over the whole walk, not per container, so nodes reached twice or in a loop use
        // up the limit and end the recursion.
        if (++m_nodes > m_max_nodes) return fail("the walk visits more nodes than the message can hold");
        // Must come before the readers below, which read the node's own bytes.
        if (!inside(obj, sizeof(msgdata_t))) return fail("a node lies outside the message");

        buffer_t raw{};
        // Called for every datatype, not just Raw, so the payload range of each node is checked
        // here. That leaves the Raw case below with nothing to do.
        if (!msgdata_get_raw(obj, raw)) fail("msgdata_get_raw failed");
        if (buffer_not_empty(raw) && !inside(buffer_ptr(raw), buffer_num_bytes(raw)))
            fail("a payload lies outside the message");
        buffer_term(raw);

        switch (msgdata_type(obj)) {
        case MSGDATATYPE_Bool: {
            bool value = false;
            if (!msgdata_get_bool(obj, value)) fail("msgdata_get_bool failed on a Bool");
            break;
        }
        case MSGDATATYPE_S32: {
            s32 value = 0, converted = 0;
            // The plain reader and the conversion to the same type must both succeed and agree.
            // The values are compared only when both calls succeeded.
            if (!msgdata_get_s32(obj, value) || !msgdata_to_s32(obj, converted) || value != converted)
                fail("an S32 does not read back");
            break;
        }
        case MSGDATATYPE_U32: {
            u32 value = 0, converted = 0;
            if (!msgdata_get_u32(obj, value) || !msgdata_to_u32(obj, converted) || value != converted)
                fail("a U32 does not read back");
            break;
        }
        case MSGDATATYPE_S64: {
            s64 value = 0, converted = 0;
            if (!msgdata_get_s64(obj, value) || !msgdata_to_s64(obj, converted) || value != converted)
                fail("an S64 does not read back");
            break;
        }
        case MSGDATATYPE_U64: {
            u64 value = 0, converted = 0;
            if (!msgdata_get_u64(obj, value) || !msgdata_to_u64(obj, converted) || value != converted)
                fail("a U64 does not read back");
            break;
        }
        case MSGDATATYPE_F32: {
            f32 value = 0;
            // The value is not compared as for the integers: a NaN differs from itself and would
            // count as a failure.
            if (!msgdata_get_f32(obj, value)) fail("msgdata_get_f32 failed on an F32");
            break;
        }
        case MSGDATATYPE_Str: {
            string_t text{};
            string_init(text);
            if (!msgdata_get_str(obj, text)) fail("msgdata_get_str failed on a Str");
            if (string_not_empty(text) && !inside(string_cstr(text), string_length(text) + 1))
                fail("a text lies outside the message");
            // The payload includes the terminating zero: "Cam A" has length 5 and needs 6 bytes,
            // and an empty text still needs 1.
            if (string_length(text) + 1 != msgdata_num_bytes(obj))
                fail("a text is not as long as its payload");
            string_term(text);
            break;
        }
        case MSGDATATYPE_AStr: {
            stringarray_t list{};
            stringarray_init(list);
            if (!msgdata_get_astr(obj, list)) fail("msgdata_get_astr failed on an AStr");
            for (u64 i = 0; i < stringarray_size(list); ++i) {
                const string_t& s = stringarray_get(list, i);
                if (string_not_empty(s) && !inside(string_cstr(s), string_length(s) + 1))
                    fail("a listed text lies outside the message");
            }
            stringarray_term(list);
            break;
        }
        case MSGDATATYPE_Raw:
            break;
        case MSGDATATYPE_Object:
        case MSGDATATYPE_Array:
            container(obj, depth);
            break;
        default:
            fail("a node of an unknown datatype passed validation");
            break;
        }
        // Every numeric conversion on every node: refusals are fine, reports and stray reads are not.
        s32 a = 0;
        u32 b = 0;
        s64 c = 0;
        u64 d = 0;
        f32 e = 0;
        msgdata_to_s32(obj, a);
        msgdata_to_u32(obj, b);
        msgdata_to_s64(obj, c);
        msgdata_to_u64(obj, d);
        msgdata_to_f32(obj, e);
    }

private:
    // Works in two passes: the first collects and walks the children, the second runs the lookups
    // and checks their results against that list.
    void container(const msgdata_t* obj, u32 depth) {
        std::vector<const msgdata_t*> children;
        for (const msgdata_t* child = msgdata_next_child(obj, nullptr); child && m_ok;
             child = msgdata_next_child(obj, child)) {
            if (children.size() >= m_max_nodes) return fail("a child list does not end");
            children.push_back(child);
            node(child, depth + 1);
        }
        if (!m_ok) return;
        auto is_child = [&](const msgdata_t* n) {
            for (const msgdata_t* child : children)
                if (child == n) return true;
            return false;
        };
        // The cursor is a copy of the list entry, so finders can move it without changing the
        // list.
        for (const msgdata_t* cursor : children) {
            const u16 field = msgdata_field(cursor);
            // Searching from a cursor must move on from it. Null is accepted, as the field may
            // have no further occurrence.
            const msgdata_t* found = msgdata_find(obj, cursor, field);
            if (found == cursor || (found && !is_child(found)))
                return fail("msgdata_find returned the cursor or a node that is no child");
            // Without a cursor the search must succeed, because the field was just read from an
            // existing child.
            if (msgdata_find(obj, nullptr, field) == nullptr) return fail("msgdata_find misses a child");
            finders(obj, cursor, field);
            if (!is_child(cursor)) return fail("a finder moved the cursor off the children");
        }
    }

    // Every finder from the cursor; each may move the cursor, only ever onto a child.
    void finders(const msgdata_t* parent, const msgdata_t*& cursor, u16 field) {
        bool flag = false, changed = false;
        s32 a = 0;
        u32 b = 0;
        s64 c = 0;
        u64 d = 0;
        f32 e = 0;
        // Return values are ignored, since most of these calls ask for a datatype the field does
        // not have. The cursor carries over, so each call starts where the previous one left it.
        msgdata_find_bool(parent, &cursor, field, flag);
        msgdata_find_s32(parent, &cursor, field, a);
        msgdata_find_u32(parent, &cursor, field, b);
        msgdata_find_s64(parent, &cursor, field, c);
        msgdata_find_u64(parent, &cursor, field, d);
        msgdata_find_f32(parent, &cursor, field, e);
        msgdata_sync_bool(parent, &cursor, field, changed, flag);
        msgdata_sync_u32(parent, &cursor, field, changed, b);

        String copy, ref, synced;
        msgdata_find_str(parent, &cursor, field, copy);
        msgdata_find_str_ref(parent, &cursor, field, ref);
        msgdata_sync_str(parent, &cursor, field, changed, synced);
        if (string_not_empty(ref) && !inside(string_cstr(ref), string_length(ref) + 1))
            fail("msgdata_find_str_ref refers outside the message");

        Stringarray list_copy, list_ref;
        msgdata_find_astr(parent, &cursor, field, list_copy);
        msgdata_find_astr_ref(parent, &cursor, field, list_ref);

        BufferScope raw_copy, raw_ref;
        msgdata_find_raw(parent, &cursor, field, raw_copy);
        msgdata_find_raw_ref(parent, &cursor, field, raw_ref);
        // Raw bytes have no terminator, so the count is checked without the extra 1 used for
        // texts.
        if (buffer_not_empty(raw_ref) && !inside(buffer_ptr(raw_ref), buffer_num_bytes(raw_ref)))
            fail("msgdata_find_raw_ref refers outside the message");
    }

    const u8* m_begin;
    const u8* m_end;
    u64 m_max_nodes;
    u64 m_nodes = 0;
    std::string* m_failure;
    bool m_ok = true;
};

// Returns false so that it can end a "condition || broken(...)" expression, storing the text only
// when the condition fails.
bool broken(std::string* failure, const char* text) {
    if (failure) *failure = text;
    return false;
}

} // namespace

bool msg_fuzz_check(const u8* data, std::size_t size, bool* valid, std::string* failure) {
    // Stays false on every early return, so a caller can tell a refused message from one that was
    // walked.
    if (valid) *valid = false;
    // A block of exactly the received size, so any read past it is caught.
    std::unique_ptr<u8[]> block(new u8[size ? size : 1]);
    if (size) std::memcpy(block.get(), data, size);

    const msg_t* msg = msg_from_bytes(block.get(), size);
    // Must come before num_bytes is read, as a shorter block may not contain that field.
    if (size < sizeof(msg_t))
        return msg == nullptr || broken(failure, "a message shorter than its header was accepted");

    u32 num_bytes = 0;
    std::memcpy(&num_bytes, block.get() + offsetof(msg_t, num_bytes), sizeof(num_bytes));
    const msg_t* header = reinterpret_cast<const msg_t*>(block.get());
    // msg_validate is not given the block size, so a header that claims more than was received has
    // to be settled before it is called.
    if (num_bytes > size) {
        return msg == nullptr || broken(failure, "a message longer than the bytes received was accepted");
    }
    if ((msg != nullptr) != msg_validate(header, false, false))
        return broken(failure, "msg_from_bytes and the header check of msg_validate disagree");
    if (!msg) return true;

    const bool passed = msg_validate(msg, true, false);
    if (valid) *valid = passed;
    if (!passed) return true;

    // Taken after validation, so only reports from the walk and the dump count.
    const u32 asserts_before = assert_thread_count();
    Walker walker(msg, failure);
    // A message that is only a header has no root, and then there is nothing to walk.
    if (const msgdata_t* root = msg_data(msg)) walker.node(root, 0);
    String text;
    if (!msg_dump(msg, text)) walker.fail("msg_dump failed");
    if (walker.ok() && assert_thread_count() != asserts_before) {
        walker.fail(std::string("an assertion was reported on a valid message: ") + assert_thread_last());
    }
    return walker.ok();
}

} // namespace qm::test
