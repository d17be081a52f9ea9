// The built-in module "apphooks" and the bridge between a running script and the API's node.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_global.h"

#include "qm/core/log.h"

namespace qm {

namespace {

// How long one wait of recv_reply lasts before it looks at the stop request again.
constexpr s64 k_reply_slice_ms = 20;

bool stop_requested() {
    PythonGlobal& g = python_global();
    std::lock_guard<std::mutex> lock(g.mutex);
    QM_ASSERT(g.isOpen);
    return g.is_stopped;
}

PyObject* check_status(PyObject*, PyObject*) {
    if (PyErr_CheckSignals() != 0) return nullptr;
    if (msg_quit_requested() || stop_requested()) Py_RETURN_FALSE;
    Py_RETURN_TRUE;
}

PyObject* write_output(PyObject* args, u32 level) {
    PyObject* text = nullptr;
    if (!PyArg_ParseTuple(args, "U", &text)) return nullptr;
    // Text that is not valid UTF-8 (surrogate-escaped bytes) is written with backslash escapes.
    PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace");
    if (!bytes) return nullptr;
    string_t view{};
    string_init_cstrn(view, PyBytes_AS_STRING(bytes), u64(PyBytes_GET_SIZE(bytes)));
    const u64 length = python_write_output(level, view);
    string_term(view);
    Py_DECREF(bytes);
    return PyLong_FromUnsignedLongLong(length);
}

PyObject* write_stdout(PyObject*, PyObject* args) {
    return write_output(args, LOGLEVEL_Info);
}

PyObject* write_stderr(PyObject*, PyObject* args) {
    return write_output(args, LOGLEVEL_Error);
}

// Requests, replies and events go through the script thread's node and queues, which the bridge
// handler fills inside that thread's own polling: another thread of the script must not touch them.
// False with RuntimeError raised on any other thread.
bool on_script_thread() {
    PythonGlobal& g = python_global();
    unsigned long script = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        script = g.script_thread;
    }
    if (PyThread_get_thread_ident() == script) return true;
    PyErr_SetString(PyExc_RuntimeError,
                    "apphooks requests, replies and events belong to the script's thread");
    return false;
}

PyObject* send_request(PyObject*, PyObject* args) {
    PythonGlobal& g = python_global();
    if (!on_script_thread()) return nullptr;
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text)) return nullptr;
    // One request at a time: its reply is taken before the next request goes out.
    if (msgnode_num_outstanding(g.node) != 0 || !g.api_replies.empty()) {
        PyErr_SetString(PyExc_RuntimeError, "the reply to the previous request has not been received");
        return nullptr;
    }
    u32 apiNode = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        apiNode = g.api_node_id;
    }
    msgbuilder_lock(g.builder);
    msg_t* request = nullptr;
    const bool sent = msgbuilder_begin(g.builder, PYTHONMSG_APICommand, MSGDATATYPE_Object) &&
                      msgbuilder_add_str(g.builder, PYTHONFIELD_JSONContent, string_make(text)) &&
                      msgbuilder_end(g.builder, &request) && request && apiNode != 0 &&
                      msgnode_send_request(g.node, apiNode, 0, request);
    msgbuilder_unlock(g.builder);
    if (!sent) {
        // The script's recv_reply gets the failure reply instead of waiting for none.
        log_print(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to send script API request");
        g.api_replies.emplace_back(k_python_error_reply);
    }
    Py_RETURN_NONE;
}

PyObject* take_first(std::deque<std::string>& queue) {
    PyObject* text = PyUnicode_DecodeUTF8(queue.front().data(), Py_ssize_t(queue.front().size()), "replace");
    queue.pop_front();
    return text;
}

PyObject* recv_reply(PyObject*, PyObject*) {
    PythonGlobal& g = python_global();
    if (!on_script_thread()) return nullptr;
    QM_ASSERT(g.api_replies.size() <= 1);
    while (g.api_replies.empty()) {
        if (stop_requested()) Py_RETURN_NONE;
        // The interpreter lock is let go while waiting: the script's other threads run on.
        Py_BEGIN_ALLOW_THREADS msg_poll(k_reply_slice_ms, TimeUnit::Milliseconds);
        Py_END_ALLOW_THREADS if (msg_quit_requested()) Py_RETURN_NONE;
    }
    return take_first(g.api_replies);
}

PyObject* recv_event(PyObject*, PyObject*) {
    PythonGlobal& g = python_global();
    if (!on_script_thread()) return nullptr;
    if (g.api_events.empty()) {
        Py_BEGIN_ALLOW_THREADS msg_poll(1, TimeUnit::Milliseconds);
        Py_END_ALLOW_THREADS
    }
    if (g.api_events.empty()) Py_RETURN_NONE;
    g.event_bytes -= g.api_events.front().size();
    return take_first(g.api_events);
}

PyMethodDef s_methods[] = {
    {"check_status", &check_status, METH_VARARGS, "Check if app is still running"},
    {"write_stdout", &write_stdout, METH_VARARGS, "Write output to application info log"},
    {"write_stderr", &write_stderr, METH_VARARGS, "Write output to application error log"},
    {"send_request", &send_request, METH_VARARGS, "Send request message to application API"},
    {"recv_reply", &recv_reply, METH_VARARGS, "Receive response message from application API"},
    {"recv_event", &recv_event, METH_VARARGS, "Receive event message from application API"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_module = {
    PyModuleDef_HEAD_INIT,
    "apphooks",
    "Module that provides output to application log",
    -1,
    s_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Appends one event, dropping the oldest beyond the bounds.
void store_event(PythonGlobal& g, const string_t& text) {
    const u64 size = string_length(text);
    while (!g.api_events.empty() &&
           (g.api_events.size() >= k_python_max_events || g.event_bytes + size > k_python_max_event_bytes)) {
        g.event_bytes -= g.api_events.front().size();
        g.api_events.pop_front();
        g.events_dropped++;
    }
    if (size > k_python_max_event_bytes) {
        g.events_dropped++;
        return;
    }
    g.api_events.emplace_back(string_cstr(text), size);
    g.event_bytes += size;
}

bool find_content(const msg_t* msg, string_t& text) {
    const msgdata_t* root = msg_data(msg);
    if (!root) return false;
    const msgdata_t* cursor = nullptr;
    return msgdata_find_str_ref(root, &cursor, PYTHONFIELD_JSONContent, text);
}

} // namespace

PyObject* python_apphooks_init() {
    return PyModule_Create2(&s_module, 1013);
}

void PythonInterp::handleApiMessage(msgnode_t& node, const msg_t* msg, void*) {
    PythonGlobal& g = python_global();
    QM_ASSERT(msg != nullptr);
    if (!msg) return;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        QM_ASSERT(g.isOpen);
        QM_ASSERT(g.is_running);
    }
    string_t text{};
    switch (msg_type(msg)) {
    case MSGTYPE_Event:
        QM_ASSERT(msg_id(msg) == PYTHONMSG_APIEvent);
        if (msg_id(msg) == PYTHONMSG_APIEvent && find_content(msg, text)) store_event(g, text);
        break;
    case MSGTYPE_Reply:
        QM_ASSERT(msg_id(msg) == PYTHONMSG_APICommand);
        QM_ASSERT(msgnode_num_outstanding(node) == 0);
        QM_ASSERT(g.api_replies.empty());
        if (!msg_is_nack(msg) && find_content(msg, text)) {
            g.api_replies.emplace_back(string_cstr(text), string_length(text));
        } else {
            g.api_replies.emplace_back(k_python_error_reply);
        }
        break;
    default:
        // The script's node serves no requests; the sender still gets its one reply.
        QM_ASSERT_FAIL("false");
        if (msg_type(msg) == MSGTYPE_Request) msgnode_send_nack(node, msg, nullptr);
        break;
    }
}

} // namespace qm
