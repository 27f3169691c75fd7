#include "python/dsp_signal.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace orvia::python {

// A buffer view released on every way out.
class BufferView {
public:
    explicit BufferView(PyObject* object) {
        acquired_ = PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0;
        // An exporter that cannot give strides and a format (or suboffsets only) is read as a
        // sequence instead.
        if (!acquired_) PyErr_Clear();
    }
    ~BufferView() {
        if (acquired_) PyBuffer_Release(&view_);
    }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    bool acquired() const { return acquired_; }
    const Py_buffer& get() const { return view_; }

private:
    Py_buffer view_{};
    bool acquired_ = false;
};

namespace {

// The item type of a native-order struct format: 'd', 'f' or 0 for anything else.
char float_item(const char* format) {
    std::string_view text = format == nullptr ? "B" : format;
    if (!text.empty() && (text.front() == '@' || text.front() == '=' ||
                          (text.front() == '<' && std::endian::native == std::endian::little) ||
                          (text.front() == '>' && std::endian::native == std::endian::big))) {
        text.remove_prefix(1);
    }
    return text == "d" || text == "f" ? text.front() : 0;
}

template <class T>
void copy_items(const Py_buffer& view, std::vector<double>& out) {
    const auto count = static_cast<std::size_t>(view.shape[0]);
    out.resize(count);
    const auto* base = static_cast<const char*>(view.buf);
    const Py_ssize_t stride = view.strides[0];
    if constexpr (std::is_same_v<T, double>) {
        if (stride == sizeof(double)) {
            if (count != 0) std::memcpy(out.data(), base, count * sizeof(double));
            return;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        T item;
        std::memcpy(&item, base + static_cast<Py_ssize_t>(i) * stride, sizeof(T));
        out[i] = static_cast<double>(item);
    }
}

// An exporter of a buffer that may hold samples; bytes and bytearray stay sequences of small
// integers.
bool may_hold_samples(PyObject* object) {
    return !PyBytes_Check(object) && !PyByteArray_Check(object) && PyObject_CheckBuffer(object);
}

// A buffer whose items can be read in place as doubles: native float64, one dimension, unit
// stride, aligned.
bool readable_in_place(const Py_buffer& view) {
    return view.ndim == 1 && float_item(view.format) == 'd' && view.itemsize == sizeof(double) &&
           view.strides[0] == sizeof(double) &&
           reinterpret_cast<std::uintptr_t>(view.buf) % alignof(double) == 0;
}

}  // namespace

void SignalView::Release::operator()(BufferView* view) const {
    delete view;
}

SignalView Converter<SignalView>::from(PyObject* object, const char* arg) {
    SignalView signal;
    if (may_hold_samples(object)) {
        std::unique_ptr<BufferView, SignalView::Release> buffer(new BufferView(object));
        if (buffer->acquired() && readable_in_place(buffer->get())) {
            signal.samples_ = {static_cast<const double*>(buffer->get().buf),
                               static_cast<std::size_t>(buffer->get().shape[0])};
            signal.buffer_ = std::move(buffer);
            return signal;
        }
    }
    signal.converted_ = Converter<Signal>::from(object, arg);
    signal.samples_ = signal.converted_.values;
    return signal;
}

bool samples_from_buffer(PyObject* object, const char* arg, std::vector<double>& out) {
    if (!may_hold_samples(object)) return false;
    const BufferView buffer(object);
    if (!buffer.acquired()) return false;
    const Py_buffer& view = buffer.get();
    if (view.ndim == 0) {
        raise(PyExc_TypeError,
              fmt::format("argument '{}': a 0-dimensional array is not a sequence of samples",
                          arg));
    }
    if (view.ndim != 1) {
        raise(PyExc_ValueError,
              fmt::format("argument '{}': expected a 1-dimensional array of samples, got {} "
                          "dimensions",
                          arg, view.ndim));
    }
    // A zero stride repeats one item without holding the others (numpy's broadcast views): its
    // length may be anything, so it is read as a sequence, with the length check and Ctrl-C.
    if (view.shape[0] > 1 && view.strides[0] == 0) return false;
    switch (float_item(view.format)) {
        case 'd':
            if (view.itemsize != sizeof(double)) return false;
            copy_items<double>(view, out);
            return true;
        case 'f':
            if (view.itemsize != sizeof(float)) return false;
            copy_items<float>(view, out);
            return true;
        default:
            return false;  // other item types convert item by item, as any sequence
    }
}

}  // namespace orvia::python
