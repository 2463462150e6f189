// The extension module entry: creates `kelvane_core` and registers every
// name in its fixed order. Single-phase, no module state.
#include "crypto/ec.hpp"
#include "crypto/primitives.hpp"
#include "extraction/export_parser.hpp"
#include "families.hpp"
#include "frame/json_reader.hpp"
#include "frame/unicode.hpp"

namespace {

// Sets up at import what the libraries would otherwise set up on first use
// inside a call: ICU's normalisers, case maps and compiled patterns,
// simdjson's choice of kernel, libsodium's choice of code, the signing
// context and this thread's parser pool. (The digests use OpenSSL's
// low-level functions, which have no set-up.) Some of these libraries
// cannot recover from running out of memory half-way through their own
// set-up (an abort, or a failure kept for the life of the process); here
// such a failure fails the import, not a later call's answer.
int prepare_libraries() {
    using namespace kc;
    try {
        json::Document doc;
        (void)doc.parse("[0]");  // also picks the kernel simdjson's UTF-8 check uses
        crypto::sodium_ready();
        (void)crypto::ec::seckey_valid(crypto::Key32{});
        load_normalisers();
        (void)to_lower("\u00c9");
        (void)to_upper("\u00e9");
        extraction::gemini::compile_patterns();
        return 0;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

constexpr const char* kModuleDoc =
    "Core cryptographic primitives of the Kelvane memory client, byte-for-byte compatible with the "
    "other clients: key derivation, XChaCha20-Poly1305 encryption, blind indices, content "
    "fingerprinting, LSH hashing, protobuf encoding and debrief parsing.";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvane_core",
    kModuleDoc,
    0,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

int register_all(PyObject* m) {
    using namespace kc::py;
    if (add_functions(m, bundle_functions()) < 0) return -1;
    if (add_functions(m, crypto_functions()) < 0) return -1;
    if (add_lsh_type(m) < 0) return -1;
    if (add_functions(m, protobuf_functions()) < 0) return -1;
    if (add_functions(m, extraction_functions()) < 0) return -1;
    if (add_functions(m, reranker_functions()) < 0) return -1;
    if (add_functions(m, wallet_functions()) < 0) return -1;
    if (add_functions(m, store_functions()) < 0) return -1;
    if (add_functions(m, userop_functions()) < 0) return -1;
    if (add_functions(m, store_calldata_functions()) < 0) return -1;
    if (add_functions(m, search_functions()) < 0) return -1;
    if (add_functions(m, kg_functions()) < 0) return -1;
    if (consolidation::register_python_functions(m) < 0) return -1;
    if (smart_import::register_python_functions(m) < 0) return -1;
    if (import_parsers::register_python_functions(m) < 0) return -1;
    if (memory_types::register_python_functions(m) < 0) return -1;
    if (add_functions(m, recall_functions()) < 0) return -1;
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_kelvane_core() {
    if (prepare_libraries() < 0) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    if (register_all(m) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
