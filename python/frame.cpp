#include "frame.hpp"

#include "frame/json_reader.hpp"
#include "frame/latin1.hpp"
#include "frame/numeric.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define KC_HAVE_MMAP 1
#else
#define KC_HAVE_MMAP 0
#endif

#include <bit>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

namespace kc::py {

// ---- errors -------------------------------------------------------------------

void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (!text) return;
    PyErr_SetObject(type, text);
    Py_DECREF(text);
}

void to_pyerr(const Error& e) { raise(PyExc_ValueError, e.display()); }

void raise_arg_type(const ArgContext& ctx, std::string_view expected, PyObject* got) {
    raise(PyExc_TypeError,
          cat(ctx.function, "() argument '", ctx.parameter, "' must be ", expected, ", not ", Py_TYPE(got)->tp_name));
}

static void raise_overflow(const ArgContext& ctx, std::string_view range) {
    raise(PyExc_OverflowError, cat(ctx.function, "() argument '", ctx.parameter, "' is out of range (", range, ")"));
}

bool require_len(ByteView b, std::size_t n) {
    if (b.size() == n) return true;
    raise(PyExc_ValueError, cat("expected ", n, " bytes, got ", b.size()));
    return false;
}

// ---- binding ---------------------------------------------------------------------

bool bind_arguments(std::string_view function, const ParamSpec* params, std::size_t count, PyObject* const* args,
                    Py_ssize_t nargsf, PyObject* kwnames, PyObject** slots) {
    const std::size_t nargs = static_cast<std::size_t>(PyVectorcall_NARGS(nargsf));
    if (nargs > count) {
        raise(PyExc_TypeError, cat(function, "() takes at most ", count, " argument", count == 1 ? "" : "s", " (",
                                   nargs, " given)"));
        return false;
    }
    for (std::size_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
            if (!utf8) {
                // A name that is not UTF-8 (a lone surrogate) names no
                // parameter: a calling mistake like any unknown keyword.
                if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
                PyErr_Clear();
                const std::string function_name(function);
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", function_name.c_str(), key);
                return false;
            }
            std::string_view name(utf8, static_cast<std::size_t>(len));
            std::size_t i = 0;
            while (i < count && params[i].name != name) ++i;
            if (i == count) {
                raise(PyExc_TypeError, cat(function, "() got an unexpected keyword argument '", name, "'"));
                return false;
            }
            if (slots[i]) {
                raise(PyExc_TypeError, cat(function, "() got multiple values for argument '", name, "'"));
                return false;
            }
            slots[i] = args[nargs + static_cast<std::size_t>(k)];
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (!slots[i] && params[i].default_text.empty()) {
            raise(PyExc_TypeError,
                  cat(function, "() missing required argument '", params[i].name, "' (pos ", i + 1, ")"));
            return false;
        }
    }
    return true;
}

PyObject* call_with_tuple(PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*), PyObject* self,
                          PyObject* args, PyObject* kwargs) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nkw == 0) return fn(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
    // (Called from C: nothing may be thrown out of here.)
    std::vector<PyObject*> flat;
    try {
        flat.resize(static_cast<std::size_t>(nargs + nkw));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) flat[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
    PyObject* names = PyTuple_New(nkw);
    if (!names) return nullptr;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    // The values are held, not borrowed: converting one argument runs Python
    // code (__index__, __float__) that may empty a dict a C caller still
    // owns, freeing the values not yet read.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        Py_INCREF(key);
        PyTuple_SET_ITEM(names, k, key);
        flat[static_cast<std::size_t>(nargs + k)] = Py_NewRef(value);
        ++k;
    }
    PyObject* result = fn(self, flat.data(), nargs, names);
    for (Py_ssize_t j = 0; j < k; ++j) Py_DECREF(flat[static_cast<std::size_t>(nargs + j)]);
    Py_DECREF(names);
    return result;
}

// ---- scalar conversions -------------------------------------------------------------

bool Conv<std::string_view>::convert(PyObject* o, std::string_view& out, const ArgContext& ctx) {
    if (!PyUnicode_Check(o)) {
        raise_arg_type(ctx, "str", o);
        return false;
    }
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(o, &len);
    if (!utf8) return false;
    out = std::string_view(utf8, static_cast<std::size_t>(len));
    return true;
}

// The sum of the eight bytes of `v`, each 0 or 1.
static std::size_t byte_sum(std::uint64_t v) { return static_cast<std::size_t>((v * 0x0101010101010101ULL) >> 56); }

Utf8Text& Utf8Text::operator=(Utf8Text&& other) noexcept {
    if (this != &other) {
        release();
        view_ = std::exchange(other.view_, {});
        owned_ = std::exchange(other.owned_, nullptr);
        owned_size_ = std::exchange(other.owned_size_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

namespace {

// Asks for 2 MB pages over the whole 2 MB pages within [p, p + n): one
// fault (and one unmapping) in place of 512 for a large buffer about to be
// written through. Only for memory on pages of its own, which the advice
// leaves with; where the system has no such pages, nothing happens.
void advise_huge_pages([[maybe_unused]] void* p, [[maybe_unused]] std::size_t n) {
#if KC_HAVE_MMAP && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t from = (start + huge - 1) & ~(huge - 1), to = (start + n) & ~(huge - 1);
    if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace

// From this size on, an own buffer is mapped pages rather than heap memory.
constexpr std::size_t page_buffer_from = std::size_t{1} << 20;

char* Utf8Text::allocate(std::size_t text_size) {
    release();
    // Zeroed padding after the text lets a JSON reader parse it in place.
    const std::size_t size = text_size + json::read_padding;
    char* buffer = allocate_bytes(size);
    if (buffer) std::memset(buffer + text_size, 0, json::read_padding);
    return buffer;
}

char* Utf8Text::allocate_bytes(std::size_t size) {
#if KC_HAVE_MMAP
    if (size >= page_buffer_from) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        advise_huge_pages(p, size);
        owned_ = static_cast<char*>(p);
        owned_size_ = size;
        mapped_ = true;
        return owned_;
    }
#endif
    owned_ = new (std::nothrow) char[size == 0 ? 1 : size];
    owned_size_ = size;
    return owned_;
}

void Utf8Text::release() {
    view_ = {};
    if (!owned_) return;
#if KC_HAVE_MMAP
    if (mapped_) munmap(owned_, owned_size_);
#endif
    if (!mapped_) delete[] owned_;
    owned_ = nullptr;
    owned_size_ = 0;
    mapped_ = false;
}

namespace {

// Appends the UTF-8 form of code point `c` (not a surrogate) at `dst`.
char* put_utf8(char* dst, Py_UCS4 c) {
    if (c < 0x80) {
        *dst++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *dst++ = static_cast<char>(0xC0 | (c >> 6));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *dst++ = static_cast<char>(0xE0 | (c >> 12));
        *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *dst++ = static_cast<char>(0xF0 | (c >> 18));
        *dst++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *dst++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *dst++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return dst;
}

}  // namespace

bool Conv<Utf8Text>::convert(PyObject* o, Utf8Text& out, const ArgContext& ctx) {
    if (!PyUnicode_Check(o)) {
        raise_arg_type(ctx, "str", o);
        return false;
    }
    out.release();
    if (PyUnicode_IS_COMPACT_ASCII(o)) {
        // An ASCII str is its own UTF-8; nothing is copied.
        out.view_ = std::string_view(static_cast<const char*>(PyUnicode_DATA(o)),
                                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)));
        return true;
    }
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(o));
    if (kind == PyUnicode_1BYTE_KIND) {
        // Latin-1: sized first (a byte above 0x7F takes two), then converted.
        const auto* in = static_cast<const std::uint8_t*>(data);
        std::size_t wide = 0, i = 0;
#if defined(__SSE2__)
        // The top bits of sixteen bytes summed at once (into two 64-bit lanes).
        __m128i sums = _mm_setzero_si128();
        const __m128i low_bit = _mm_set1_epi8(1);
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            const __m128i top = _mm_and_si128(_mm_srli_epi16(v, 7), low_bit);
            sums = _mm_add_epi64(sums, _mm_sad_epu8(top, _mm_setzero_si128()));
        }
        wide += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
                static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, in + i, 8);
            wide += byte_sum((v & 0x8080808080808080ULL) >> 7);
        }
        for (; i < n; ++i) wide += in[i] >> 7;
        char* dst = out.allocate(n + wide);
        if (!dst) {
            PyErr_NoMemory();
            return false;
        }
        latin1_to_utf8(in, n, dst);
        out.view_ = std::string_view(out.owned_, n + wide);
        return true;
    }
    // Wider text: a lone surrogate has no UTF-8 form; Python's own encoder
    // then raises its usual error.
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            Py_XDECREF(PyUnicode_AsUTF8String(o));
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_UnicodeError, "surrogates not allowed");
            return false;
        }
        size += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    char* dst = out.allocate(size);
    if (!dst) {
        PyErr_NoMemory();
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) dst = put_utf8(dst, PyUnicode_READ(kind, data, i));
    out.view_ = std::string_view(out.owned_, size);
    return true;
}

bool Conv<ByteView>::convert(PyObject* o, ByteView& out, const ArgContext& ctx) {
    if (!PyBytes_Check(o)) {
        raise_arg_type(ctx, "bytes", o);
        return false;
    }
    out = ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
    return true;
}

// The integer value of an index-protocol object (int, bool, numpy ints);
// float and str are refused.
static PyObject* index_of(PyObject* o, const ArgContext& ctx) {
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        return o;
    }
    if (PyFloat_Check(o) || !PyIndex_Check(o)) {
        raise_arg_type(ctx, "int", o);
        return nullptr;
    }
    return PyNumber_Index(o);
}

bool Conv<std::int64_t>::convert(PyObject* o, std::int64_t& out, const ArgContext& ctx) {
    PyObject* v = index_of(o, ctx);
    if (!v) return false;
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    if (overflow) {
        raise_overflow(ctx, "must fit a signed 64-bit integer");
        return false;
    }
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

static bool convert_unsigned(PyObject* o, std::uint64_t& out, std::uint64_t max, const ArgContext& ctx,
                             std::string_view range) {
    PyObject* v = index_of(o, ctx);
    if (!v) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(v);
    Py_DECREF(v);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Negative values and values beyond 64 bits both land here.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
        PyErr_Clear();
        raise_overflow(ctx, range);
        return false;
    }
    if (value > max) {
        raise_overflow(ctx, range);
        return false;
    }
    out = value;
    return true;
}

bool Conv<std::uint64_t>::convert(PyObject* o, std::uint64_t& out, const ArgContext& ctx) {
    return convert_unsigned(o, out, std::numeric_limits<std::uint64_t>::max(), ctx,
                            "must be a non-negative integer below 2**64");
}

bool Conv<std::uint32_t>::convert(PyObject* o, std::uint32_t& out, const ArgContext& ctx) {
    std::uint64_t wide = 0;
    if (!convert_unsigned(o, wide, std::numeric_limits<std::uint32_t>::max(), ctx,
                          "must be a non-negative integer below 2**32"))
        return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
}

template <class T>
static bool integer_literal(std::string_view lit, T& out) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

bool Conv<std::int64_t>::from_literal(std::string_view lit, std::int64_t& out) { return integer_literal(lit, out); }
bool Conv<std::uint64_t>::from_literal(std::string_view lit, std::uint64_t& out) { return integer_literal(lit, out); }
bool Conv<std::uint32_t>::from_literal(std::string_view lit, std::uint32_t& out) { return integer_literal(lit, out); }

bool Conv<double>::from_literal(std::string_view lit, double& out) {
    auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
    return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// A number as a double: float fast path, then anything with __float__ or
// __index__. `what` describes the expected type for the message.
static bool number_of(PyObject* o, double& out, const ArgContext& ctx, std::string_view what) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || o == Py_None) {
        raise_arg_type(ctx, what, o);
        return false;
    }
    double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise_arg_type(ctx, what, o);
        }
        return false;
    }
    out = v;
    return true;
}

bool Conv<double>::convert(PyObject* o, double& out, const ArgContext& ctx) {
    return number_of(o, out, ctx, "a real number");
}

bool Conv<bool>::convert(PyObject* o, bool& out, const ArgContext& ctx) {
    if (!PyBool_Check(o)) {
        raise_arg_type(ctx, "bool", o);
        return false;
    }
    out = o == Py_True;
    return true;
}

// ---- sequences ----------------------------------------------------------------------

// Walks a sequence (not str) item by item. Lists and tuples are read in
// place with the size re-read on every step, so an item conversion that runs
// Python code and shrinks the list cannot make us read past its end; other
// sequences by iteration. `each` gets the item, its index and the sequence's
// size where known (0 otherwise), which only sizes a reservation.
template <class Each>
static bool for_each_item(PyObject* o, const ArgContext& ctx, std::string_view what, Each&& each) {
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
        raise_arg_type(ctx, what, o);
        return false;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const bool list = PyList_Check(o);
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t size = list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
            if (i >= size) break;
            PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
            Py_INCREF(item);
            bool ok = each(item, static_cast<std::size_t>(i), size);
            Py_DECREF(item);
            if (!ok) return false;
        }
        return true;
    }
    // Any other sequence is read by iteration (ending at StopIteration or
    // IndexError, as list() does), each item converted as it comes: no copy
    // of the whole sequence (a numpy array would take a Python object per
    // value), and no length hint: __len__ may claim any size, and a claimed
    // size must never decide how much we allocate.
    PyObject* it = PyObject_GetIter(o);
    if (!it) return false;
    bool ok = true;
    for (std::size_t i = 0; ok; ++i) {
        PyObject* item = PyIter_Next(it);
        if (!item) break;
        ok = each(item, i, 0);
        Py_DECREF(item);
    }
    Py_DECREF(it);
    return ok && !PyErr_Occurred();
}

static std::string item_name(const ArgContext& ctx, std::size_t i) { return cat(ctx.parameter, "[", i, "]"); }

template <class V, class Narrow>
static bool number_list(PyObject* o, V& out, const ArgContext& ctx, Narrow narrow) {
    out.clear();
    return for_each_item(o, ctx, "a sequence of numbers", [&](PyObject* item, std::size_t i, Py_ssize_t size) {
        if (i == 0) out.reserve(static_cast<std::size_t>(size));
        double v = 0;
        if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else {
            std::string name = item_name(ctx, i);
            if (!number_of(item, v, ArgContext{ctx.function, name}, "a real number")) return false;
        }
        out.push_back(narrow(v));
        return true;
    });
}

bool Conv<Floats32>::convert(PyObject* o, Floats32& out, const ArgContext& ctx) {
    return number_list(o, out, ctx, [](double v) { return narrow_to_float(v); });
}

bool Conv<Floats64>::convert(PyObject* o, Floats64& out, const ArgContext& ctx) {
    return number_list(o, out, ctx, [](double v) { return v; });
}

bool Conv<std::vector<std::optional<double>>>::convert(PyObject* o, std::vector<std::optional<double>>& out,
                                                       const ArgContext& ctx) {
    out.clear();
    return for_each_item(o, ctx, "a sequence of numbers or None", [&](PyObject* item, std::size_t i, Py_ssize_t) {
        if (item == Py_None) {
            out.emplace_back();
            return true;
        }
        double v = 0;
        std::string name = item_name(ctx, i);
        if (!number_of(item, v, ArgContext{ctx.function, name}, "a real number or None")) return false;
        out.emplace_back(v);
        return true;
    });
}

bool Conv<std::vector<std::string>>::convert(PyObject* o, std::vector<std::string>& out, const ArgContext& ctx) {
    out.clear();
    return for_each_item(o, ctx, "a sequence of str", [&](PyObject* item, std::size_t i, Py_ssize_t) {
        std::string name = item_name(ctx, i);
        std::string_view s;
        if (!Conv<std::string_view>::convert(item, s, ArgContext{ctx.function, name})) return false;
        out.emplace_back(s);
        return true;
    });
}

bool Conv<std::vector<Bytes>>::convert(PyObject* o, std::vector<Bytes>& out, const ArgContext& ctx) {
    out.clear();
    return for_each_item(o, ctx, "a sequence of bytes", [&](PyObject* item, std::size_t i, Py_ssize_t) {
        std::string name = item_name(ctx, i);
        ArgContext inner{ctx.function, name};
        if (PyBytes_Check(item)) {
            auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item));
            out.emplace_back(p, p + PyBytes_GET_SIZE(item));
            return true;
        }
        if (PyByteArray_Check(item)) {
            auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(item));
            out.emplace_back(p, p + PyByteArray_GET_SIZE(item));
            return true;
        }
        // Any other sequence of integers 0..255 is a byte sequence too.
        Bytes bytes;
        bool ok = for_each_item(item, inner, "bytes", [&](PyObject* b, std::size_t k, Py_ssize_t) {
            std::string byte_name = item_name(inner, k);
            std::uint64_t v = 0;
            if (!convert_unsigned(b, v, 255, ArgContext{ctx.function, byte_name}, "must be in range(0, 256)"))
                return false;
            bytes.push_back(static_cast<std::uint8_t>(v));
            return true;
        });
        if (!ok) return false;
        out.push_back(std::move(bytes));
        return true;
    });
}

template <class Inner>
static bool nested_list(PyObject* o, std::vector<Inner>& out, const ArgContext& ctx) {
    out.clear();
    return for_each_item(o, ctx, "a sequence of sequences of numbers",
                         [&](PyObject* item, std::size_t i, Py_ssize_t size) {
                             if (i == 0) out.reserve(static_cast<std::size_t>(size));
                             std::string name = item_name(ctx, i);
                             Inner inner;
                             if (!Conv<Inner>::convert(item, inner, ArgContext{ctx.function, name})) return false;
                             out.push_back(std::move(inner));
                             return true;
                         });
}

bool Conv<std::vector<Floats32>>::convert(PyObject* o, std::vector<Floats32>& out, const ArgContext& ctx) {
    return nested_list(o, out, ctx);
}

bool Conv<std::vector<Floats64>>::convert(PyObject* o, std::vector<Floats64>& out, const ArgContext& ctx) {
    return nested_list(o, out, ctx);
}

bool Conv<LshRef>::convert(PyObject* o, LshRef& out, const ArgContext& ctx) {
    const crypto::LshHasher* h = lsh_unwrap(o);
    if (!h) {
        raise_arg_type(ctx, "LshHasher", o);
        return false;
    }
    out.hasher = h;
    return true;
}

// ---- results ----------------------------------------------------------------------------

PyObject* to_py(std::string_view s) {
    // Most texts the module returns are ASCII (JSON, ids, prompts): those are
    // copied straight into a one-byte str, skipping the decoder's set-up.
    if (is_ascii(s)) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(s.size()), 127);
        if (str && !s.empty()) std::memcpy(PyUnicode_1BYTE_DATA(str), s.data(), s.size());
        return str;
    }
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
}

PyObject* to_py_bytes(ByteView b) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* to_py(bool v) { return PyBool_FromLong(v); }
PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

template <class V, class Make>
static PyObject* make_list(const V& v, Make make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* item = make(v[i]);
        if (!item) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

PyObject* to_py(const std::vector<std::string>& v) {
    return make_list(v, [](const std::string& s) { return to_py(std::string_view(s)); });
}
PyObject* to_py(const std::vector<float>& v) {
    return make_list(v, [](float f) { return PyFloat_FromDouble(static_cast<double>(f)); });
}
PyObject* to_py(const std::vector<std::int64_t>& v) {
    return make_list(v, [](std::int64_t i) { return PyLong_FromLongLong(i); });
}

PyObject* ret_json(const std::expected<std::string, std::string>& r) {
    if (!r) {
        raise(PyExc_RuntimeError, r.error());
        return nullptr;
    }
    return to_py(*r);
}

namespace {

// Decodes UTF-8 text into a str allocated at its known size.
class StrFiller {
public:
    bool allocate(std::size_t chars, char32_t max_char) {
        if (chars > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            return false;
        }
        chars_ = chars;
        str_ = PyUnicode_New(static_cast<Py_ssize_t>(chars), static_cast<Py_UCS4>(max_char));
        if (!str_) return false;
        kind_ = PyUnicode_KIND(str_);
        data_ = PyUnicode_DATA(str_);
        // A str this large has pages of its own (glibc's allocator, left to
        // its defaults, maps every block of 32 MB or more by itself), and it
        // is written from start to end. Its last megabytes keep small pages:
        // a whole 2 MB page made at once there would be resident before the
        // memory the writing frees as it goes (the export reader's texts)
        // is freed.
        const std::size_t bytes = chars * static_cast<std::size_t>(kind_);
        constexpr std::size_t own_pages_from = std::size_t{32} << 20, small_tail = std::size_t{8} << 20;
        if (bytes >= own_pages_from) advise_huge_pages(data_, bytes - small_tail);
        max_char_ = PyUnicode_IS_ASCII(str_) ? 0x7F
                    : kind_ == PyUnicode_1BYTE_KIND ? 0xFF
                    : kind_ == PyUnicode_2BYTE_KIND ? 0xFFFF
                                                    : 0x10FFFF;
        return true;
    }

    void fill(std::string_view utf8) {
        if (overrun_) return;
        switch (kind_) {
            case PyUnicode_1BYTE_KIND: fill_as(static_cast<Py_UCS1*>(data_), utf8); break;
            case PyUnicode_2BYTE_KIND: fill_as(static_cast<Py_UCS2*>(data_), utf8); break;
            default: fill_as(static_cast<Py_UCS4*>(data_), utf8); break;
        }
    }

    PyObject* finish() {
        if (overrun_ || at_ != chars_) {
            Py_CLEAR(str_);
            raise(PyExc_SystemError, "a result text did not match its announced length");
            return nullptr;
        }
        return std::exchange(str_, nullptr);
    }

    ~StrFiller() { Py_XDECREF(str_); }

private:
    // Eight ASCII bytes at a time; otherwise the characters that begin
    // within those eight bytes, one by one.
    template <class Unit>
    void fill_as(Unit* out, std::string_view utf8) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
        const std::size_t n = utf8.size(), chars = chars_;
        const Py_UCS4 max_char = max_char_;
        // Locals: stores through a byte pointer could otherwise alias them.
        std::size_t i = 0, at = at_;
        while (i < n) {
            // ASCII bytes in runs (and Latin-1 pairs for a one-byte str),
            // as far as the str has room.
            if constexpr (sizeof(Unit) == 1) {
                const Latin1Run run = utf8_to_latin1_prefix(p + i, n - i, out + at, chars - at, max_char);
                i += run.read;
                at += run.written;
            } else {
                for (std::uint64_t v; i + 8 <= n && at + 8 <= chars && p[i] < 0x80;) {
                    std::memcpy(&v, p + i, 8);
                    const std::size_t k = ascii_prefix(v);
                    for (std::size_t j = 0; j < k; ++j) out[at + j] = p[i + j];
                    i += k;
                    at += k;
                    if (k < 8) break;
                }
            }
            if (i >= n) break;
            // One character. A sequence cut short by the end of the piece
            // decodes from what is there (and the count check then fails).
            const std::uint8_t b = p[i];
            char32_t c;
            if (b >= 0xC0 && b < 0xE0 && i + 1 < n) {
                // Two bytes, the usual case (Latin letters with marks).
                c = (char32_t{b & 0x1Fu} << 6) | (p[i + 1] & 0x3Fu);
                i += 2;
            } else {
                const std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
                c = len == 1 ? b : b & (0x7F >> len);
                for (std::size_t k = 1; k < len && i + k < n; ++k) c = (c << 6) | (p[i + k] & 0x3F);
                i = std::min(i + len, n);
            }
            if (at >= chars || c > max_char) {
                overrun_ = true;
                at_ = at;
                return;
            }
            out[at++] = static_cast<Unit>(c);
        }
        at_ = at;
    }

    std::size_t chars_ = 0;
    Py_UCS4 max_char_ = 0x7F;
    PyObject* str_ = nullptr;
    int kind_ = PyUnicode_1BYTE_KIND;
    void* data_ = nullptr;
    std::size_t at_ = 0;
    bool overrun_ = false;
};

}  // namespace

PyObject* str_from_pieces(std::size_t chars, char32_t max_char, const std::function<void(const PieceSink&)>& produce) {
    StrFiller filler;
    if (!filler.allocate(chars, max_char)) return nullptr;
    produce([&](std::string_view piece) { filler.fill(piece); });
    return filler.finish();
}

PyObject* make_dict(std::initializer_list<std::pair<const char*, PyObject*>> items) {
    bool ok = true;
    for (const auto& [key, value] : items) ok = ok && value;
    PyObject* dict = ok ? PyDict_New() : nullptr;
    for (const auto& [key, value] : items) {
        if (dict && PyDict_SetItemString(dict, key, value) < 0) Py_CLEAR(dict);
        Py_XDECREF(value);
    }
    return dict;
}

// ---- registration ---------------------------------------------------------------------------

const char* intern_text(std::string text) {
    static std::mutex lock;
    static std::deque<std::string> texts;
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(std::move(text));
    return texts.back().c_str();
}

int add_functions(PyObject* module, const std::vector<PyMethodDef>& defs) {
    // Method definitions must outlive the function objects made from them.
    static std::deque<PyMethodDef> kept;
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    int status = 0;
    for (const PyMethodDef& d : defs) {
        kept.push_back(d);
        PyObject* fn = PyCFunction_NewEx(&kept.back(), nullptr, module_name);
        if (!fn || PyModule_AddObjectRef(module, d.ml_name, fn) < 0) status = -1;
        Py_XDECREF(fn);
        if (status < 0) break;
    }
    Py_DECREF(module_name);
    return status;
}

}  // namespace kc::py
