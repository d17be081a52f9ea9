#pragma once
// What the camera server's modules share.

#include "qm/cameraserver/cameraserver.h"
#include "qm/cameraserver/cameralist.h"

#include <vector>

namespace qm {

// Copies of the manager's device handles: every device of its map, or every device that left it
// during the last update (so that the caller may change the manager while it walks them).
void cameraserver_list_devices(trmanager_t* manager, std::vector<DeviceRef>& out);
void cameraserver_list_removed(trmanager_t* manager, std::vector<DeviceRef>& out);
// Copies of the handles of every photo object the manager holds.
void cameraserver_list_objects(trmanager_t* manager, std::vector<ObjectRef>& out);

// One answer for a request's task arrived (`ok` false: its part failed): the last one replies and
// forgets the task. An id without a task is reported and ignored.
void cameraserver_settle(cameraserver_t& obj, msgnode_t& node, u32 task_id, bool ok);
// The handler's own end of a task: clears its result when !ok, then as cameraserver_settle.
void cameraserver_finish(cameraserver_t& obj, msgnode_t& node, task_t<msg_t>* task, bool ok);

// Every property of a camera, as bits of a property mask.
constexpr u32 CAMERASERVER_ALL_PROPERTIES = (1u << CAMERA_NUM_PROPERTIES) - 1;

// Serves one request's action; returns its ok (see the request table in the server's manual).
bool cameraserver_dispatch(cameraserver_t& obj, msgnode_t& node, const msg_t* msg, task_t<msg_t>* task);

} // namespace qm
