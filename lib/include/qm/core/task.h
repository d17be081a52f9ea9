#pragma once
// Tasks and task trackers: how a service that answers a request with sub-requests of its own
// remembers the original request until every sub-request has been answered.
// - task_t<T> is one block (tag "tsk") holding the task's mapping (its id, never 0), the number of
//   answers still awaited, the result flag and the owner's payload T (zero-filled when made). T is
//   copied and freed as raw bytes: no constructor or destructor of T runs.
// - tasktracker_t<T> hands out mappings counting up from 1 (0 is skipped when the counter wraps)
//   and keeps the live tasks sorted by mapping. A zero-initialised tracker is empty.
// - A tracker and its tasks belong to the thread that owns the service (the thread its message node
//   is attached to); nothing here takes a lock.
//
// The owner's calling order: tasktracker_new when the original request arrives; task_incr for every
// sub-request beyond the first; each sub-request carries the mapping as its user id; for each reply
// tasktracker_find(reply's user id), then task_decr(task, reply is a nack); once that returns true,
// answer the original request from task_obj and task_result and tasktracker_discard the task. At
// shutdown: task_cancel every live task, discard them all, tasktracker_term.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/memory.h"

#include <cstring>
#include <type_traits>

namespace qm {

template <typename T> struct task_t {
    u32 mapping = 0;     // the task's id, never 0
    u32 num_pending = 0; // answers still awaited; 1 when made
    bool result = false; // true when made; false once an answer failed or the task was cancelled
    T payload;
};

template <typename T> struct tasktracker_t {
    u32 next_mapping = 0; // the mapping of the next task; 0 only before the first
    array_t<task_t<T>*> tasks{};
};

// Tasks are ordered by their mapping (see array.h).
template <typename T> int array_compare(task_t<T>* const& element, task_t<T>* const& key) {
    if (element->mapping < key->mapping) return -1;
    return element->mapping > key->mapping ? 1 : 0;
}
template <typename T> int array_compare(task_t<T>* const& element, const u32& mapping) {
    if (element->mapping < mapping) return -1;
    return element->mapping > mapping ? 1 : 0;
}

// ---- tasks ----

// One more answer awaited.
template <typename T> void task_incr(task_t<T>* obj) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return;
    obj->num_pending++;
}

// One answer arrived (`failed`: it reported failure). True when none is awaited any more.
template <typename T> bool task_decr(task_t<T>* obj, bool failed) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    QM_ASSERT(obj->num_pending > 0);
    if (obj->num_pending == 0) return false;
    if (failed) obj->result = false;
    obj->num_pending--;
    return obj->num_pending == 0;
}

// The owner's payload; null for a null task.
template <typename T> T* task_obj(task_t<T>* obj) {
    QM_ASSERT(obj != nullptr);
    return obj ? &obj->payload : nullptr;
}

template <typename T> bool task_result(const task_t<T>* obj) {
    QM_ASSERT(obj != nullptr);
    return obj && obj->result;
}

// Gives the task up: result false, nothing awaited (later answers find no task).
template <typename T> void task_cancel(task_t<T>* obj) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return;
    obj->result = false;
    obj->num_pending = 0;
}

// Ends a finished task (its block is freed by tasktracker_discard).
template <typename T> void task_term(task_t<T>& obj) {
    QM_ASSERT(obj.num_pending == 0);
    obj.mapping = 0;
}

// ---- trackers ----

// A task with the next mapping, awaiting one answer, result true, payload zeroed; null when it
// cannot be allocated or listed (the owner then nacks the original request at once).
template <typename T> task_t<T>* tasktracker_new(tasktracker_t<T>& obj) {
    static_assert(std::is_trivially_copyable_v<T>, "a task payload is copied and freed as raw bytes");
    const u32 mapping = obj.next_mapping != 0 ? obj.next_mapping : 1;
    obj.next_mapping = mapping + 1;
    if (obj.next_mapping == 0) obj.next_mapping = 1;
    void* block = memory_alloc(sizeof(task_t<T>), alignof(task_t<T>), make_tag("tsk"), 0);
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(task_t<T>));
    auto* task = static_cast<task_t<T>*>(block);
    task->mapping = mapping;
    task->num_pending = 1;
    task->result = true;
    if (!array_insort(obj.tasks, task)) {
        memory_free(block);
        return nullptr;
    }
    return task;
}

// The live task of `mapping`; null (reported as the assertion "ok") when there is none, for
// example for a second reply or one that arrives after the task was cancelled and discarded.
template <typename T> task_t<T>* tasktracker_find(const tasktracker_t<T>& obj, u32 mapping) {
    QM_ASSERT(mapping != 0);
    QM_ASSERT(obj.tasks.is_sorted);
    if (mapping == 0) return nullptr;
    u64 index = 0;
    const bool ok = obj.tasks.is_sorted && array_find(obj.tasks, mapping, &index);
    QM_ASSERT(ok);
    return ok ? array_get(obj.tasks, index) : nullptr;
}

// Frees a finished task and forgets it. A task still awaiting answers stays: its last answer
// finishes it.
template <typename T> void tasktracker_discard(tasktracker_t<T>& obj, task_t<T>* task) {
    QM_ASSERT(task != nullptr);
    if (!task) return;
    QM_ASSERT(task->mapping != 0);
    if (task->mapping == 0) return;
    if (task->num_pending != 0) return;
    u64 index = 0;
    bool ok = false;
    if (obj.tasks.is_sorted) {
        ok = array_find(obj.tasks, task->mapping, &index) && array_get(obj.tasks, index) == task;
    } else {
        for (u64 i = 0; i < array_size(obj.tasks) && !ok; ++i) {
            ok = array_get(obj.tasks, i) == task;
            index = i;
        }
    }
    QM_ASSERT(ok);
    if (!ok) return;
    task_term(*task);
    memory_free(task);
    array_remove(obj.tasks, index, 1);
}

// Ends the tracker; every task must have been discarded.
template <typename T> void tasktracker_term(tasktracker_t<T>& obj) {
    QM_ASSERT(array_is_empty(obj.tasks));
    array_term(obj.tasks);
    obj.next_mapping = 0;
}

} // namespace qm
