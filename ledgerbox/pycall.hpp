// How ledgerbox calls into the runtime.
//
// The store's calls take a few microseconds each, so the cost of reaching Python
// shows in every one: built the plain pybind11 way (py::str names made at each
// call, obj.attr(name)(arguments), which builds an argument tuple and a bound
// method), the store measured 15-20% slower than the same steps in plain Python.
// These helpers call as the interpreter itself does: names interned once, so
// that look-ups compare them by address; module attributes read from the
// module's dict; calls through vectorcall, with no argument tuple and no bound
// method. Everything in ledgerbox.cpp reaches the runtime through them or
// through pybind11 itself.

#ifndef LEDGERBOX_PYCALL_HPP
#define LEDGERBOX_PYCALL_HPP

#include <pybind11/pybind11.h>

namespace pycall {

namespace py = pybind11;

inline py::object steal(PyObject *result)
{
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Made once, when the module loads: pybind11 must not touch Python from static
// initialisers or destructors.
inline py::str interned(const char *text)
{
    PyObject *name = PyUnicode_InternFromString(text);
    if (name == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(name);
}

// module.name. What getattr finds on a plain module is the entry in its dict;
// going to the dict directly skips the search of the module type's attributes,
// none of which has these names. Anything else, a missing name or a module
// subclass, takes getattr.
inline py::object module_attribute(const py::module_ &module, const py::str &name)
{
    if (Py_TYPE(module.ptr()) == &PyModule_Type) {
        PyObject *found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
        if (found != nullptr)
            return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred())
            throw py::error_already_set();
    }
    return py::getattr(module, name);
}

namespace detail {
#if PY_VERSION_HEX >= 0x03090000
template <class... Arguments>
PyObject *call(py::handle callable, const Arguments &...arguments)
{
    // The spare first slot lets the callee prepend an argument (a bound method's self) in place.
    PyObject *stack[] = {nullptr, py::handle(arguments).ptr()...};
    return PyObject_Vectorcall(callable.ptr(), stack + 1, sizeof...(Arguments) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                               nullptr);
}

template <class... Arguments>
PyObject *call_method(py::handle self, py::handle name, const Arguments &...arguments)
{
    PyObject *stack[] = {self.ptr(), py::handle(arguments).ptr()...};
    return PyObject_VectorcallMethod(name.ptr(), stack, 1 + sizeof...(Arguments), nullptr);
}
#else
template <class... Arguments>
PyObject *call(py::handle callable, const Arguments &...arguments)
{
    return PyObject_CallFunctionObjArgs(callable.ptr(), py::handle(arguments).ptr()..., nullptr);
}

template <class... Arguments>
PyObject *call_method(py::handle self, py::handle name, const Arguments &...arguments)
{
    return PyObject_CallMethodObjArgs(self.ptr(), name.ptr(), py::handle(arguments).ptr()..., nullptr);
}
#endif
}  // namespace detail

// callable(arguments...)
template <class... Arguments>
py::object call(py::handle callable, const Arguments &...arguments)
{
    return steal(detail::call(callable, arguments...));
}

// self.name(arguments...)
template <class... Arguments>
py::object call_method(py::handle self, py::handle name, const Arguments &...arguments)
{
    return steal(detail::call_method(self, name, arguments...));
}

// The new reference result, or an empty object when the call that gave it
// raised expected, an outcome that is a result (a missing file, a missing
// key): tested before pybind11 takes the error over, which costs more than
// the call itself.
inline py::object unless(PyObject *expected, PyObject *result)
{
    if (result != nullptr)
        return py::reinterpret_steal<py::object>(result);
    if (!PyErr_ExceptionMatches(expected))
        throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// self.name(arguments...), or an empty object when it raises expected.
template <class... Arguments>
py::object call_method_unless(PyObject *expected, py::handle self, py::handle name, const Arguments &...arguments)
{
    return unless(expected, detail::call_method(self, name, arguments...));
}

}  // namespace pycall

#endif
