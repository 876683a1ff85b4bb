// Helpers for the host's object records.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "host/base/pyhost.hpp"

namespace qp::host::panelread {

// Puts what names the failing object in front of a failure while reading it, from what the
// call has already read and nothing else: "object 'qid'" when `qid` (the object's qid as the
// call read it, or null when it has not read it) is a str, else "objects[pos]" when the object
// is the pos-th of the call's objects (pos >= 0). An error that has a context keeps it.
void add_object_context(Error& e, PyObject* qid, std::int64_t pos = -1);

}  // namespace qp::host::panelread
