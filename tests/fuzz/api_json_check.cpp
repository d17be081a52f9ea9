// The API JSON target: a request's text as the external API and the script bridge take it, parsed
// and made into a message. Input: the text (up to its first zero byte, where the parse ends).
// Contract: a message made from JSON passes msg_validate once it is stamped a request (as
// msgnode_send_request stamps what the API sends; a text without a known "msg_type" gives the type
// value 3, which no message may carry), and its JSON form parses again.

#include "fuzz/fuzz_targets.h"

#include "qm/core/json.h"
#include "qm/core/msg.h"
#include "qm/core/msgjson.h"

namespace qm::test {

bool fuzz_api_json(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    const String text = fuzz_text(data, size);
    array_t<jsonvalue_t> document;
    json_init(document);
    // As the API takes a request: one JSON object.
    if (json_parse(document, text) && json_type(json_root(document)) == JSONTYPE_Object) {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        if (msg_t* msg = msg_from_json(builder, document)) {
            msg->msg_type = MSGTYPE_Request;
            check.expect(msg_validate(msg, true, true), "a message made from JSON does not validate");
            JsonWriter writer;
            jsonwriter_lock(writer);
            const String again(msg_to_json(writer, msg, false));
            jsonwriter_unlock(writer);
            array_t<jsonvalue_t> reparsed;
            json_init(reparsed);
            check.expect(json_parse(reparsed, again) && json_type(json_root(reparsed)) == JSONTYPE_Object,
                         "the JSON form of a message made from JSON does not parse again");
            json_term(reparsed);
        }
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
    }
    json_term(document);
    return check.ok();
}

} // namespace qm::test
