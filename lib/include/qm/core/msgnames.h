#pragma once
// The message name registry: a name for every message id and every field id, so that logs and
// dumps print "PhotoUpdated" in place of 2029 and the JSON form of messages can use names as keys.
// One registry per process, under its own lock: any thread may register and look up. It runs from
// msg_registry_init to msg_registry_term (the core context's start and end); a name it returns
// stays valid, unchanged, until msg_registry_term. Id 0 is never registered and means "none".
// Message ids and field ids are two separate name spaces.

#include "qm/core/base.h"

namespace qm {

// ---- life cycle ----

// Starts an empty registry. Does nothing while one runs.
void msg_registry_init();
// Frees every name and ends the registry; the names handed out are then invalid. Does nothing
// while none runs.
void msg_registry_term();

// ---- registration ----

// Stores a copy of `name` as the name of message id `id` and maps the name to the id. Id 0, an
// empty name or a stopped registry is reported as an assertion and registers nothing. Giving an id
// that already has a name another name is reported as an assertion; the later name then names the
// id and both names map to it (a name handed out earlier stays valid). A name already mapped to
// another id is moved to this one.
void msg_register_id(u16 id, const string_t& name);
// The same for field ids.
void msg_register_field(u16 field, const string_t& name);
// Registers the names of every message id and field id the program uses. Called once at start-up,
// before any message node is attached.
void msg_register_names();

// ---- lookups ----

// The name registered for the id, or the empty string (also for 0, ids beyond the largest
// registered one, and when no registry runs).
const string_t& msg_id_name(u16 id);
const string_t& msg_field_name(u16 field);
// The id registered under exactly this name (letter case counts), or 0.
u16 msg_id_from_name(const string_t& name);
u16 msg_field_from_name(const string_t& name);

} // namespace qm
