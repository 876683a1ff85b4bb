// Decoding one object definition into a view.
//
// A str definition is encoded to UTF-8 once and parsed natively; a text that simdjson turns
// down, and a str that cannot be encoded (lone surrogates), goes to the bound json.loads. Only
// json.loads's JSONDecodeError and a definition that is not a str are rejections; any other
// failure of json.loads (RecursionError, the ValueError for too many integer digits) reaches
// the caller unchanged.
#pragma once

#include "common/json/native.hpp"
#include "host/panelread/hostview.hpp"
#include "host/panelread/state.hpp"

namespace qp::host::panelread {

// json.loads(text), or an empty Ref when it raises JSONDecodeError.
Ref host_loads(const Call& call, PyObject* text);

// Decodes `definition` and calls body(root) once with the decoded tree: a
// const json::NativeValue& when simdjson read the text, else a const HostValue&. Returns false,
// without calling body, when the definition is rejected. Native values are valid only during
// body; convert what must outlive it with to_host().
template <class F>
bool decode_definition(const Call& call, PyObject* definition, F&& body) {
    if (!PyUnicode_Check(definition)) return false;
    {
        Ref bytes;
        std::string_view utf8;
        if (strict_utf8(definition, bytes, utf8)) {
            json::NativeDoc doc;
            if (doc.parse(utf8)) {
                const json::NativeValue root = doc.root();
                body(root);
                return true;
            }
        }
    }
    Ref tree = host_loads(call, definition);
    if (!tree) return false;
    const HostValue root(std::move(tree));
    body(root);
    return true;
}

}  // namespace qp::host::panelread
