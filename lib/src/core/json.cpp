// JSON documents: RapidJSON's reader feeds JsonHandler, which appends the nodes of a flat document.

#include "qm/core/json.h"

#include "qm/core/base64.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace qm {

namespace {

constexpr u32 TEXTS_TAG = make_tag("jst");

const char DEPTH_ERROR[] = "Objects and arrays nested deeper than " QM_STRINGIFY(64) " levels.";
static_assert(JSON_MAX_DEPTH == 64, "the depth error text names the limit");
const char NUL_ERROR[] = "A string holds a NUL character (\\u0000).";
const char SURROGATE_ERROR[] = "A string holds half of a surrogate pair (\\udc00 to \\udfff alone).";

// The float nearest to a double; beyond the float range the largest finite float of that sign.
f32 to_float(double value) {
    if (value > double(FLT_MAX)) return FLT_MAX;
    if (value < -double(FLT_MAX)) return -FLT_MAX;
    return f32(value);
}

// A double truncated toward zero; beyond the s64 range the nearest end of the range.
s64 to_integer(double value) {
    if (value >= 9223372036854775808.0) return INT64_MAX;
    if (value < -9223372036854775808.0) return INT64_MIN;
    return s64(value);
}

// Whether the text holds the escape \u0000, the one way a NUL byte gets into a decoded string.
bool has_nul_escape(const char* text, u64 length) {
    const char* end = text + length;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\\', u64(end - p)))) != nullptr;
         p++) {
        if (end - p >= 6 && std::memcmp(p + 1, "u0000", 5) == 0) return true;
    }
    return false;
}

// Whether the text holds an escape \udc00 to \udfff: the reader takes such a second half of a surrogate
// pair without its first half and decodes it into bytes that are not UTF-8.
bool has_low_surrogate_escape(const char* text, u64 length) {
    const char* end = text + length;
    for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, '\\', u64(end - p)))) != nullptr;
         p++) {
        if (end - p >= 4 && p[1] == 'u' && (p[2] == 'd' || p[2] == 'D') && p[3] != 0 &&
            std::strchr("cdefCDEF", p[3]) != nullptr)
            return true;
    }
    return false;
}

// Whether decoded text holds the bytes of a surrogate code point (ED A0 to ED BF).
bool has_surrogate_bytes(const char* text, u64 length) {
    for (u64 i = 0; i + 1 < length; i++) {
        if (u8(text[i]) == 0xED && u8(text[i + 1]) >= 0xA0) return true;
    }
    return false;
}

// An empty string record as string_init leaves it, copied where a node needs one.
const string_t& empty_record() {
    static const string_t record = [] {
        string_t s;
        string_init(s);
        return s;
    }();
    return record;
}

// The nodes of the parse under way on this thread. The reader's events build them here, in memory the
// thread keeps between parses, and the finished run is copied into the document with one allocation:
// growing the document node by node would allocate and touch several times its final size.
struct jsonscratch_t {
    jsonvalue_t* nodes = nullptr;
    u64 capacity = 0;
    ~jsonscratch_t() { std::free(nodes); }
};
thread_local jsonscratch_t t_scratch;

// Scratch memory above this size is given back after the parse.
constexpr u64 SCRATCH_KEEP_BYTES = u64(4) << 20;

} // namespace

// The reader's event sink: appends one node per value and links it into the tree. Node indices are
// those the nodes will have in the document (after the `base` nodes it already holds).
class JsonHandler {
public:
    JsonHandler(array_t<jsonvalue_t>& document, const char* text, u64 text_length, u64 max_values)
        : m_document(document), m_base(document.size), m_max_values(max_values), m_text_length(text_length),
          m_empty(empty_record()), m_pending_name(m_empty) {
        m_check_nul = has_nul_escape(text, text_length);
        m_check_surrogate = has_low_surrogate_escape(text, text_length);
    }
    ~JsonHandler() {
        // Whatever was not handed to the document is released here.
        string_term(m_pending_name);
        for (u64 i = 0; i < m_count; i++) {
            string_term(t_scratch.nodes[i].name);
            string_term(t_scratch.nodes[i].string);
        }
        if (m_texts) memory_free(m_texts);
        if (t_scratch.capacity * sizeof(jsonvalue_t) > SCRATCH_KEEP_BYTES) {
            std::free(t_scratch.nodes);
            t_scratch.nodes = nullptr;
            t_scratch.capacity = 0;
        }
    }
    JsonHandler(const JsonHandler&) = delete;
    JsonHandler& operator=(const JsonHandler&) = delete;

    // Why the handler stopped the reader, when it did so for its own reason (null otherwise).
    const char* reason() const { return m_reason; }

    // Appends the nodes built so far to the document, which then owns their texts. False (nothing
    // appended, the nodes released with the handler) when the document cannot grow.
    bool finish() {
        if (m_count == 0) return true;
        jsonvalue_t* data = nullptr;
        // The document takes exactly what it needs; later appends grow it by half again.
        const u32 flags = m_document.buffer.flags;
        buffer_set_flags(m_document.buffer, m_document.buffer.memory_flags, flags & ~u32(BUFFERFLAG_Grow));
        const bool ok = array_lock(m_document, m_base + m_count, &data);
        buffer_set_flags(m_document.buffer, m_document.buffer.memory_flags, flags);
        if (!ok) return false;
        t_scratch.nodes[0].texts = m_texts;
        std::memcpy(static_cast<void*>(data + m_base), t_scratch.nodes, m_count * sizeof(jsonvalue_t));
        array_unlock(m_document, m_base + m_count);
        m_texts = nullptr;
        m_count = 0;
        return true;
    }

    bool Null() { return add(JSONTYPE_Null) != nullptr; }
    bool Bool(bool value) { return add(value ? JSONTYPE_True : JSONTYPE_False) != nullptr; }
    bool Int(int value) { return add_integer(value, f32(value)); }
    bool Uint(unsigned value) { return add_integer(value, f32(value)); }
    bool Int64(int64_t value) { return add_integer(value, f32(value)); }
    // Values above the s64 range keep their 64 bits (the form the writer gives unsigned 64-bit values).
    bool Uint64(uint64_t value) { return add_integer(s64(value), f32(value)); }
    bool Double(double value) {
        jsonvalue_t* node = add(JSONTYPE_Number);
        if (!node) return false;
        node->integer = to_integer(value);
        node->real = to_float(value);
        node->is_real = 1;
        return true;
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; } // not asked of the reader
    bool String(const char* text, rapidjson::SizeType length, bool) {
        jsonvalue_t* node = add(JSONTYPE_String);
        return node && store_text(text, length, node->string);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        return store_text(text, length, m_pending_name);
    }
    bool StartObject() { return start(JSONTYPE_Object); }
    bool StartArray() { return start(JSONTYPE_Array); }
    bool EndObject(rapidjson::SizeType memberCount) { return end(memberCount, true); }
    bool EndArray(rapidjson::SizeType elementCount) { return end(elementCount, false); }

private:
    struct link_t {
        u64 index;      // the container node (scratch index)
        u64 last_child; // its last child so far; the container's own index while it has none
        u64 size;       // children so far
    };

    bool add_integer(s64 integer, f32 real) {
        jsonvalue_t* node = add(JSONTYPE_Number);
        if (!node) return false;
        node->integer = integer;
        node->real = real;
        return true;
    }

    bool grow() {
        const u64 capacity = t_scratch.capacity ? t_scratch.capacity * 2 : 256;
        void* nodes = std::realloc(t_scratch.nodes, capacity * sizeof(jsonvalue_t));
        if (!nodes) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "JSON parse: no memory for %llu values",
                       (unsigned long long)capacity);
            return false;
        }
        t_scratch.nodes = static_cast<jsonvalue_t*>(nodes);
        t_scratch.capacity = capacity;
        return true;
    }

    // Appends a node of the given type under the pending name and links it to its container.
    // The pointer is valid until the next append.
    jsonvalue_t* add(JsonType type) {
        const u64 index = m_count;
        if (m_base + index >= u64(INT32_MAX)) {
            m_reason = "The document holds too many values.";
            return nullptr;
        }
        if (index >= m_max_values) {
            std::snprintf(m_reason_text, sizeof m_reason_text, "The document holds more than %llu values.",
                          (unsigned long long)m_max_values);
            m_reason = m_reason_text;
            return nullptr;
        }
        if (index == t_scratch.capacity && !grow()) return nullptr;
        jsonvalue_t* node = &t_scratch.nodes[index];
        node->type = type;
        node->name = m_pending_name;
        node->string = m_empty;
        node->document = &m_document;
        node->next = -1;
        node->first_child = -1;
        node->count = 0;
        node->integer = 0;
        node->real = 0;
        node->is_real = 0;
        node->texts = nullptr;
        m_count++;
        m_pending_name = m_empty;
        if (m_depth > 0) {
            link_t& link = m_links[m_depth - 1];
            link.size++;
            const s32 position = s32(m_base + index);
            if (link.last_child == link.index) {
                t_scratch.nodes[link.index].first_child = position;
            } else {
                t_scratch.nodes[link.last_child].next = position;
            }
            link.last_child = index;
        }
        return node;
    }

    bool start(JsonType type) {
        if (m_depth >= JSON_MAX_DEPTH) {
            m_reason = DEPTH_ERROR;
            return false;
        }
        const u64 index = m_count;
        if (!add(type)) return false;
        m_links[m_depth++] = link_t{index, index, 0};
        return true;
    }

    bool end(rapidjson::SizeType count, bool object) {
        QM_ASSERT_AS(m_depth > 0, "val != nullptr");
        if (m_depth == 0) return false;
        const link_t link = m_links[--m_depth];
        if (object) {
            QM_ASSERT_AS(link.size == count, "link.size == memberCount");
        } else {
            QM_ASSERT_AS(link.size == count, "link.size == elementCount");
        }
        t_scratch.nodes[link.index].count = link.size;
        return true;
    }

    // Makes `out` hold a copy of the text: a reference into the texts block of this parse, or a block of
    // its own when the texts block has no room left.
    bool store_text(const char* text, u64 length, string_t& out) {
        if (length == 0) {
            out = m_empty;
            return true;
        }
        if (m_check_nul && std::memchr(text, 0, length) != nullptr) {
            m_reason = NUL_ERROR;
            return false;
        }
        if (m_check_surrogate && has_surrogate_bytes(text, length)) {
            m_reason = SURROGATE_ERROR;
            return false;
        }
        if (!m_texts) {
            // Every text of the document, each with its zero byte, fits in the length of the document:
            // a text takes its quotes and at least one byte per decoded byte.
            m_texts_capacity = (m_text_length > length ? m_text_length : length) + 1;
            m_texts = static_cast<char*>(memory_alloc(m_texts_capacity, 1, TEXTS_TAG, 0));
            if (!m_texts) return false;
        }
        if (m_texts_capacity - m_texts_used >= length + 1) {
            char* dst = m_texts + m_texts_used;
            std::memcpy(dst, text, length);
            dst[length] = 0;
            m_texts_used += length + 1;
            out = m_empty;
            out.cstr = dst; // a reference: the document owns the block
            out.length = length;
            return true;
        }
        string_init(out);
        return string_copy_cstrn(out, text, length);
    }

    array_t<jsonvalue_t>& m_document;
    u64 m_base;      // nodes the document held before this parse
    u64 m_max_values; // values this parse may add
    u64 m_count = 0;  // nodes built in the scratch
    u64 m_text_length;
    const string_t m_empty;
    string_t m_pending_name;
    bool m_check_nul = false;
    bool m_check_surrogate = false;
    link_t m_links[JSON_MAX_DEPTH];
    u32 m_depth = 0;
    char* m_texts = nullptr;
    u64 m_texts_capacity = 0;
    u64 m_texts_used = 0;
    const char* m_reason = nullptr;
    char m_reason_text[64] = {};
};

// ---- documents ----

void json_init(array_t<jsonvalue_t>& obj) {
    array_init(obj, make_tag("a[]"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
}

void json_term(array_t<jsonvalue_t>& obj) {
    QM_ASSERT(obj.buffer.storage != BUFFERSTORAGE_ConstReference);
    if (obj.buffer.storage != BUFFERSTORAGE_ConstReference) {
        // Texts that refer into a texts block own nothing and are not read again: the block may go
        // before the nodes that refer into it.
        for (jsonvalue_t& node : obj) {
            if (node.name.storage == STRINGSTORAGE_DynamicAllocation) string_term(node.name);
            if (node.string.storage == STRINGSTORAGE_DynamicAllocation) string_term(node.string);
            if (node.texts) memory_free(node.texts);
            node.texts = nullptr;
        }
    }
    array_term(obj);
}

bool json_parse(array_t<jsonvalue_t>& obj, const string_t& text) {
    return json_parse(obj, text, u64(INT32_MAX));
}

bool json_parse(array_t<jsonvalue_t>& obj, const string_t& text, u64 max_values) {
    const char* cstr = string_cstr(text);
    u64 length = string_length(text);
    u64 skipped = 0;
    if (length >= 3 && u8(cstr[0]) == 0xEF && u8(cstr[1]) == 0xBB && u8(cstr[2]) == 0xBF) skipped = 3;

    JsonHandler handler(obj, cstr + skipped, length - skipped, max_values);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(cstr + skipped);
    // Text that is not UTF-8 is refused: no outside document brings malformed UTF-8 into the
    // program's strings, whose readers take it for granted.
    const rapidjson::ParseResult result = reader.Parse<rapidjson::kParseValidateEncodingFlag>(stream, handler);
    // The nodes read before an error stay in the document too.
    if (!handler.finish()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                   "JSON parse failed: no memory for the document of %llu bytes", (unsigned long long)length);
        return false;
    }
    if (!result.IsError()) return true;

    const char* reason = handler.reason();
    if (!reason) reason = rapidjson::GetParseError_En(result.Code());
    u64 offset = u64(result.Offset()) + skipped;
    if (offset > length) offset = length;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
               "JSON parse failed: %s\nJSON parse failed at character %llu:\n%.80s", reason,
               (unsigned long long)offset, cstr + offset);
    return false;
}

const jsonvalue_t* json_root(const array_t<jsonvalue_t>& obj) {
    return obj.size ? &array_get(obj, 0) : nullptr;
}

// ---- nodes ----

JsonType json_type(const jsonvalue_t* obj) {
    return obj ? obj->type : JSONTYPE_None;
}

const string_t& json_name(const jsonvalue_t* obj) {
    return obj ? obj->name : empty_string();
}

const string_t& json_string(const jsonvalue_t* obj) {
    return obj && obj->type == JSONTYPE_String ? obj->string : empty_string();
}

s64 json_int(const jsonvalue_t* obj) {
    return obj && obj->type == JSONTYPE_Number ? obj->integer : 0;
}

f32 json_double(const jsonvalue_t* obj) {
    return obj && obj->type == JSONTYPE_Number ? obj->real : 0;
}

bool json_bool(const jsonvalue_t* obj) {
    return obj && obj->type == JSONTYPE_True;
}

bool json_base64(const jsonvalue_t* obj, buffer_t& out) {
    buffer_clear(out);
    if (!obj || obj->type != JSONTYPE_String || string_is_empty(obj->string)) return false;
    return base64_decode(out, obj->string);
}

u64 json_size(const jsonvalue_t* obj) {
    return obj && obj->type == JSONTYPE_Array ? obj->count : 0;
}

// The node at a link index of the node's document, or null.
static const jsonvalue_t* json_link(const jsonvalue_t* obj, s32 index) {
    if (index < 0 || !obj->document || u64(index) >= obj->document->size) return nullptr;
    return &array_get(*obj->document, u64(index));
}

const jsonvalue_t* json_at(const jsonvalue_t* obj, u64 n) {
    if (!obj || obj->type != JSONTYPE_Array || n >= obj->count) return nullptr;
    const jsonvalue_t* node = json_link(obj, obj->first_child);
    for (u64 i = 0; i < n && node; i++)
        node = json_link(node, node->next);
    return node;
}

const jsonvalue_t* json_next(const jsonvalue_t* obj, const jsonvalue_t* prev) {
    if (!obj) return nullptr;
    if (!prev) return json_link(obj, obj->first_child);
    return json_link(prev, prev->next);
}

const jsonvalue_t* json_member(const jsonvalue_t* obj, const string_t& name) {
    for (const jsonvalue_t* child = json_next(obj, nullptr); child; child = json_next(obj, child)) {
        if (string_eq(child->name, name)) return child;
    }
    return nullptr;
}

} // namespace qm
