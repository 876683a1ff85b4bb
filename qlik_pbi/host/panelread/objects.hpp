// Helpers for the host's object records.
#pragma once

#include "common/error.hpp"
#include "host/base/pyhost.hpp"

namespace qp::host::panelread {

// Puts "object 'qid'" in front of a failure while reading `obj`, when its qid can be read (a
// failure to read it is dropped; an error that has a context keeps it).
void add_object_context(PyObject* obj, Error& e) noexcept;

}  // namespace qp::host::panelread
